// jov-fwsign: makes the signing key of a build, the firmware images, their signatures and the table of
// built-in images compiled into the device service.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tools/ToolCommandLine.h"
#include "tools/jov-fwsign/FirmwareSigner.h"

namespace {

using namespace Jov::FwSign;

using Jov::Tools::kExitOk;
// Returned when a subcommand cannot write its output. main also ends with it after any exception,
// printing the exception's message.
constexpr int kExitFailure = 1;
using Jov::Tools::kExitUsage;

// Goes to stdout for --help and to stderr whenever a subcommand answers kExitUsage.
void PrintUsage(std::FILE* out)
{
    std::fputs("Usage: jov-fwsign genkey PRIVATE.der PUBLIC.hex\n"
               "       jov-fwsign image --key PRIVATE.der --name NAME --version HEX [--build-word N]\n"
               "                        [--payload-size N] --out FILE\n"
               "       jov-fwsign sign --key PRIVATE.der [--sha1] IN OUT\n"
               "       jov-fwsign embed --public-key PUBLIC.hex --out FILE.cpp ID=IMAGE...\n"
               "genkey keeps an existing private key and writes its public key (320 hex characters).\n"
               "image makes a signed image; sign appends a signature over IN (--sha1: a SHA-1 digest\n"
               "instead of SHA-256, for test fixtures); embed writes the built-in image table.\n"
               "Exit status: 0 done, 1 failure, 2 wrong usage.\n",
               out);
}

// Rejects empty text, trailing characters, strtoul overflow, and values above 32 bits, since
// unsigned long may be wider. With base 0 a prefix chooses the base: "0x10" is 16 and "010" is 8.
bool Number(const char* text, int base, unsigned long& value)
{
    char* end = nullptr;
    errno = 0;
    value = std::strtoul(text, &end, base);
    return errno == 0 && end != text && *end == '\0' && value <= 0xFFFFFFFFul;
}

// A missing or empty key file throws. main turns that into exit 1 with the message.
std::vector<std::uint8_t> ReadKey(const std::string& path)
{
    auto key = ReadFile(path);
    if (!key || key->empty())
        throw std::runtime_error("cannot read key " + path);
    return *key;
}

// A non-empty private key already at args[0] is kept and its public hex is derived again, so
// rerunning a build keeps its key. Otherwise a new key is written with parent directories created
// and its permissions narrowed to owner read and write. Either way the public hex file is
// rewritten with a trailing newline.
int GenKey(const std::vector<std::string>& args)
{
    if (args.size() != 2)
        return kExitUsage;
    std::vector<std::uint8_t> priv;
    std::string pub;
    if (auto existing = ReadFile(args[0]); existing && !existing->empty()) {
        priv = *existing;
        pub = PublicHexOf(priv);
    } else {
        KeyPair pair = GenerateKey();
        priv = pair.privateDer;
        pub = pair.publicHex;
        std::filesystem::create_directories(std::filesystem::path(args[0]).parent_path());
        if (!WriteFile(args[0], priv))
            throw std::runtime_error("cannot write " + args[0]);
        std::filesystem::permissions(args[0], std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    std::ofstream out(args[1], std::ios::trunc);
    out << pub << "\n";
    return out ? kExitOk : kExitFailure;
}

// Every option here takes the argument after it as its value. --version is read as hexadecimal, so
// "1A" is 26; --build-word and --payload-size accept any base prefix. --payload-size is capped at
// 4 MiB (4194304). An unknown option, a bad number or a missing value gives a usage error. --key,
// --name and --out are required, while the version defaults to 0. The whole unsigned image, header
// and payload, is signed with SHA-256 and the signature is appended.
int Image(const std::vector<std::string>& args)
{
    ImageSpec spec;
    std::string key, out;
    for (Jov::Tools::Arguments options(args); !options.Done();) {
        unsigned long v = 0;
        const std::string o = options.Next();
        const char* a = options.Value();
        if (a == nullptr)
            return kExitUsage;
        if (o == "--key")
            key = a;
        else if (o == "--name")
            spec.name = a;
        else if (o == "--out")
            out = a;
        else if (o == "--version" && Number(a, 16, v))
            spec.version = static_cast<std::uint32_t>(v);
        else if (o == "--build-word" && Number(a, 0, v))
            spec.buildWord = static_cast<std::uint32_t>(v);
        else if (o == "--payload-size" && Number(a, 0, v) && v <= 4u * 1024u * 1024u)
            spec.payloadSize = static_cast<std::uint32_t>(v);
        else
            return kExitUsage;
    }
    if (key.empty() || out.empty() || spec.name.empty())
        return kExitUsage;
    std::vector<std::uint8_t> image = MakeUnsignedImage(spec);
    std::vector<std::uint8_t> signature = Sign(image, ReadKey(key));
    image.insert(image.end(), signature.begin(), signature.end());
    return WriteFile(out, image) ? kExitOk : kExitFailure;
}

int SignFile(const std::vector<std::string>& args)
{
    std::string key;
    DigestKind digest = DigestKind::Sha256;
    std::vector<std::string> files;
    for (Jov::Tools::Arguments options(args); !options.Done();) {
        // --key takes the next argument only if one follows. Any other argument, including an
        // unknown option, counts as a file, and exactly two files (IN and OUT) must remain.
        const std::string a = options.Next();
        if (a == "--key" && !options.Done())
            key = options.Next();
        else if (a == "--sha1")
            digest = DigestKind::Sha1;
        else
            files.push_back(a);
    }
    if (key.empty() || files.size() != 2)
        return kExitUsage;
    auto in = ReadFile(files[0]);
    if (!in)
        throw std::runtime_error("cannot read " + files[0]);
    std::vector<std::uint8_t> signature = Sign(*in, ReadKey(key), digest);
    // OUT is IN's bytes followed by the signature over all of them.
    in->insert(in->end(), signature.begin(), signature.end());
    return WriteFile(files[1], *in) ? kExitOk : kExitFailure;
}

// Options come with their values. Every other argument must be ID=PATH with a decimal ID, for
// example "7=app.bin" gives id 7 and path app.bin. The public key file's first
// whitespace-separated token must be 320 characters. The generated source holds that hex and one
// array kImage<ID> per image, followed by a FW_FILES table and its count, all in argument order.
int Embed(const std::vector<std::string>& args)
{
    std::string publicFile, out;
    std::vector<std::pair<unsigned long, std::string>> images;
    for (Jov::Tools::Arguments options(args); !options.Done();) {
        const std::string a = options.Next();
        if (a == "--public-key" && !options.Done())
            publicFile = options.Next();
        else if (a == "--out" && !options.Done())
            out = options.Next();
        else {
            auto eq = a.find('=');
            unsigned long id = 0;
            // An argument without '=' or with a non-numeric ID stops the command with a usage
            // error.
            if (eq == std::string::npos || !Number(a.substr(0, eq).c_str(), 10, id))
                return kExitUsage;
            images.emplace_back(id, a.substr(eq + 1));
        }
    }
    if (publicFile.empty() || out.empty())
        return kExitUsage;
    std::ifstream keyIn(publicFile);
    std::string hex;
    keyIn >> hex;
    if (hex.size() != 320)
        throw std::runtime_error(publicFile + " does not hold 320 hexadecimal characters");
    std::string text = "// Generated by jov-fwsign: the firmware public key and the built-in images.\n"
                       "#include \"service/firmware/FirmwareFiles.h\"\n\n"
                       "namespace Jov::Dax::ServiceExecutable {\n\n"
                       "const char kFirmwarePublicKeyHex[] = \"" + hex + "\";\n\nnamespace {\n";
    for (const auto& [id, path] : images) {
        auto bytes = ReadFile(path);
        if (!bytes)
            throw std::runtime_error("cannot read " + path);
        text += "const std::uint8_t kImage" + std::to_string(id) + "[] = {";
        for (std::size_t i = 0; i < bytes->size(); ++i) {
            char b[16];
            // A new indented line starts at every 16th byte (indices 0, 16, 32 and so on), and
            // each byte ends with a comma, which C++ allows before the closing brace.
            std::snprintf(b, sizeof b, "%s0x%02X,", i % 16 == 0 ? "\n    " : "", (*bytes)[i]);
            text += b;
        }
        text += "\n};\n";
    }
    text += "} // namespace\n\nconst FirmwareFile FW_FILES[] = {\n";
    for (const auto& [id, path] : images)
        text += "    {" + std::to_string(id) + ", kImage" + std::to_string(id) + ", sizeof kImage" + std::to_string(id) + "},\n";
    text += "};\nconst std::size_t FW_FILES_COUNT = " + std::to_string(images.size()) + ";\n\n} // namespace Jov::Dax::ServiceExecutable\n";
    std::ofstream o(out, std::ios::trunc);
    o << text;
    return o ? kExitOk : kExitFailure;
}

} // namespace

// Without a command, usage goes to stderr with exit 2; -h or --help prints it on stdout with exit
// 0. An unknown command keeps rc at kExitUsage and also prints usage.
int main(int argc, char** argv)
{
    if (argc < 2) {
        PrintUsage(stderr);
        return kExitUsage;
    }
    std::string command = argv[1];
    if (Jov::Tools::IsHelp(command)) {
        PrintUsage(stdout);
        return kExitOk;
    }
    // Subcommands see only the arguments after the command word.
    std::vector<std::string> args(argv + 2, argv + argc);
    int rc = kExitUsage;
    try {
        if (command == "genkey")
            rc = GenKey(args);
        else if (command == "image")
            rc = Image(args);
        else if (command == "sign")
            rc = SignFile(args);
        else if (command == "embed")
            rc = Embed(args);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "jov-fwsign: %s\n", e.what());
        return kExitFailure;
    }
    // Only usage errors print the usage. An exception has already printed its own message and
    // returned, so the remaining non-zero rc means an output write failed.
    if (rc == kExitUsage)
        PrintUsage(stderr);
    else if (rc != kExitOk)
        std::fprintf(stderr, "jov-fwsign: cannot write the output\n");
    return rc;
}
