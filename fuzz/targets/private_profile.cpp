// The settings (ini) reader on any file content, in each encoding it recognises.
#include "platform/PrivateProfile.h"
#include "platform/System.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // The path is made once per process, and each input truncates and rewrites the same file, so
    // every lookup reads only this input's bytes.
    static const std::filesystem::path file = Jov::Platform::PrivateTempFolder() / "SowlineData.ini";
    {
        // The inner scope closes the stream, so the whole content is on disk before the reader
        // opens the file.
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    }
    using Jov::Platform::GetProfileInt;
    using Jov::Platform::GetProfileString;
    for (const char16_t* section : {u"Config", u"ManufacturerCodes", u"Functions_2_4", u""}) {
        for (const char16_t* key : {u"BaseSourceAddress", u"1007", u"default", u""}) {
            // A size of 256 leaves room for at most 255 units, so a longer answer aborts.
            if (GetProfileString(file, section, key, u"Unknown", 256).size() > 255)
                std::abort();
            (void)GetProfileInt(file, section, key, 249);
        }
    }
    return 0;
}
