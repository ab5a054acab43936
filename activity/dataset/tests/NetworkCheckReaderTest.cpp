// A whole network check on the default simulated network through a copy of libSowline.so, then its
// result archive read back by the data-set reader through the same exports: the tool texts, the NAMEs
// and addresses, the identification texts and the manufacturer tree must be those of the scenario
// (sim/scenarios/default.json). The settings file beside the library names every NAME field value, so
// the NAME texts carry the values the control functions claimed with.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "ArchiveTestSupport.h"
#include "LibraryCopy.h"
#include "NetworkCheckDriving.h"
#include "activity/dataset/DataSetReaderRequest.h"
#include "activity/dataset/NetworkCheckParameters.h"
#include "activity/frame/StatusRecord.h"
#include "platform/ByteOrder.h"
#include "platform/Text.h"

namespace {

namespace fs = std::filesystem;
using Jov::Platform::LeReader;
using Jov::Platform::Utf16ToUtf8;

// Connection kinds passed to connect: 0 opens a network-check slot (used by RunCheck) and 2 opens
// a data-set reader slot (used by the test body before any Read).
constexpr std::int32_t kNetworkCheck = 0;
constexpr std::int32_t kReader = 2;
// Status code of the last record a check posts when it ends by itself; RunCheck expects the final
// parsed code to equal it.
constexpr std::int32_t kFinishingEnded = 257;
// getStatus result when nothing is queued and the slot is idle; both polling loops stop on it, and
// Read expects it right after its one record.
constexpr std::int32_t kIdleAndEmpty = 10;
// getStatus result when the wait ran out with no record; RunCheck simply polls again.
constexpr std::int32_t kNoRecordYet = 7;

// Record sizes without the record type.
constexpr std::size_t kToolInfoSize = 2816;
// Four 128-unit UTF-16 texts (256 bytes each, 0 to 1023), four 8-unit texts (16 bytes each, 1024
// to 1087), then a U32 address at 1088: 1088 + 4 = 1092.
constexpr std::size_t kNameEntrySize = 1092;
// The vehicle identification number text starts at 3616 and holds 1024 UTF-16 units (2048 bytes):
// 3616 + 2048 = 5664.
constexpr std::size_t kIdentificationSize = 5664;
// A 128-unit name (256 bytes), the code at 256, and the ECU count at 516: 516 + 4 = 520.
constexpr std::size_t kManufacturerSize = 520;
// Four 128-unit texts (1024 bytes) followed by a U32 control-function count: 1024 + 4 = 1028.
constexpr std::size_t kEcuSize = 1028;
// The test reads a NAME entry followed by an identification entry from here, 1092 + 5664 = 6756
// bytes; the remaining 29 bytes are not checked.
constexpr std::size_t kControlFunctionSize = 6785;

// offset is in bytes and units counts UTF-16 code units, so a 128-unit text spans 256 bytes.
std::string Text(const LeReader& r, std::size_t offset, std::size_t units)
{
    return Utf16ToUtf8(r.Utf16(offset, units));
}

// One line per field, so that a difference shows by name.
std::string NameAt(const LeReader& r, std::size_t at)
{
    // Formats the entry in exactly the same shape as ScenarioFunction::name, so one string
    // comparison checks every field and a mismatch shows which field differs.
    std::ostringstream s;
    s << "maker=" << Text(r, at, 128) << " function=" << Text(r, at + 256, 128) << " class=" << Text(r, at + 512, 128)
      << " group=" << Text(r, at + 768, 128) << " functionInstance=" << Text(r, at + 1024, 8)
      << " ecuInstance=" << Text(r, at + 1040, 8) << " selfConfigurable=" << Text(r, at + 1056, 8)
      << " classInstance=" << Text(r, at + 1072, 8) << " address=" << r.U32(at + 1088);
    return s.str();
}

std::string IdentificationAt(const LeReader& r, std::size_t at)
{
    // Same layout as kIdentificationSize; the result is compared whole against
    // ScenarioFunction::identification.
    std::ostringstream s;
    s << "address=" << r.U32(at) << " status=" << r.U32(at + 4) << " location=" << Text(r, at + 8, 128)
      << " maker=" << Text(r, at + 264, 128) << " part=" << Text(r, at + 520, 128)
      << " serial=" << Text(r, at + 776, 128) << " type=" << Text(r, at + 1032, 128)
      << " hardware=" << Text(r, at + 1288, 128) << " softwareStatus=" << r.U32(at + 1544)
      << " software=" << Text(r, at + 1548, 1024) << " fields=" << r.U32(at + 3596)
      << " vinStatus=" << r.U32(at + 3612) << " vin=" << Text(r, at + 3616, 1024);
    return s.str();
}

std::string EcuAt(const LeReader& r, std::size_t at)
{
    // The controlFunctions count at 1024 is always expected to be 1, because ScenarioFunctions
    // builds each ECU text with one control function.
    std::ostringstream s;
    s << "part=" << Text(r, at, 128) << " serial=" << Text(r, at + 256, 128) << " location=" << Text(r, at + 512, 128)
      << " type=" << Text(r, at + 768, 128) << " controlFunctions=" << r.U32(at + 1024);
    return s.str();
}

std::string ManufacturerAt(const LeReader& r, std::size_t at)
{
    // The ECU count sits at 516, leaving 256 bytes between the code and the count that are not
    // read.
    return "name=" + Text(r, at, 128) + " code=" + std::to_string(r.U32(at + 256)) +
           " ecus=" + std::to_string(r.U32(at + 516));
}

// What the scenario says of one control function, in the reader's terms.
struct ScenarioFunction {
    // Each text field is built to match the output of NameAt, IdentificationAt or EcuAt character
    // for character; address is the preferred address, which the test uses to pair reader entries
    // with scenario entries.
    std::uint32_t address = 0;
    std::uint32_t manufacturerCode = 0;
    std::string name;
    std::string identification;
    std::string ecu;
};

// Returns the text of the first reply whose request matches, or an empty string when there is
// none; a reply without a request key compares as "".
std::string ReplyText(const nlohmann::json& cf, const std::string& request)
{
    for (const auto& reply : cf["replies"]) {
        if (reply.value("request", "") == request)
            return reply.value("text", "");
    }
    return {};
}

std::vector<std::string> SplitAtStars(const std::string& text)
{
    // Splits on '*' and then resizes to exactly six parts, so the callers can index 0 to 5 freely:
    // "A*B*C" becomes A, B, C and three empty strings, and any parts after the sixth are dropped.
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, '*'))
        parts.push_back(part);
    parts.resize(6);
    return parts;
}

std::string ManufacturerName(std::uint32_t code)
{
    // The same text is written into the settings file and expected from the reader, so both sides
    // agree by construction.
    return "Maker " + std::to_string(code);
}

nlohmann::json Scenario()
{
    std::ifstream in(JOV_DEFAULT_SCENARIO);
    // Parsing throws if the scenario file is missing or malformed, so SetUp fails before the
    // library is loaded.
    return nlohmann::json::parse(in);
}

// Names for every value the scenario's NAMEs use, so each NAME text says which value was claimed.
std::string SettingsFor(const nlohmann::json& scenario)
{
    // Sets remove duplicates and sort the values, so each key appears once per section even when
    // several control functions share a value.
    std::set<int> codes, functions, classes, groups;
    for (const auto& cf : scenario["controlFunctions"]) {
        const auto& n = cf["name"];
        codes.insert(n["manufacturerCode"].get<int>());
        functions.insert(n["function"].get<int>());
        classes.insert(n["deviceClass"].get<int>());
        groups.insert(n["industryGroup"].get<int>());
    }
    // The INI is written with CRLF line ends. Only the maker, function, class and group get names;
    // instances and the address stay plain numbers in the expected NAME text.
    std::string ini = "[ManufacturerCodes]\r\n";
    for (int c : codes)
        ini += std::to_string(c) + "=" + ManufacturerName(static_cast<std::uint32_t>(c)) + "\r\n";
    ini += "[Functions]\r\n";
    for (int f : functions)
        ini += std::to_string(f) + "=Function " + std::to_string(f) + "\r\n";
    ini += "[DeviceClasses]\r\n";
    for (int k : classes)
        ini += std::to_string(k) + "=Class " + std::to_string(k) + "\r\n";
    ini += "[IndustryGroups]\r\n";
    for (int g : groups)
        ini += std::to_string(g) + "=Group " + std::to_string(g) + "\r\n";
    return ini;
}

std::vector<ScenarioFunction> ScenarioFunctions(const nlohmann::json& scenario)
{
    std::vector<ScenarioFunction> result;
    for (const auto& cf : scenario["controlFunctions"]) {
        const auto& n = cf["name"];
        ScenarioFunction f;
        f.address = cf["preferredAddress"].get<std::uint32_t>();
        f.manufacturerCode = n["manufacturerCode"].get<std::uint32_t>();
        std::ostringstream name;
        // selfConfigurable is expected as "Yes" or "No", and instances as bare numbers, mirroring
        // what the settings file does and does not name.
        name << "maker=" << ManufacturerName(f.manufacturerCode) << " function=Function " << n["function"].get<int>()
             << " class=Class " << n["deviceClass"].get<int>() << " group=Group " << n["industryGroup"].get<int>()
             << " functionInstance=" << n["functionInstance"].get<int>()
             << " ecuInstance=" << n["ecuInstance"].get<int>()
             << " selfConfigurable=" << (n["selfConfigurableAddress"].get<bool>() ? "Yes" : "No")
             << " classInstance=" << n["deviceClassInstance"].get<int>() << " address=" << f.address;
        f.name = name.str();

        // The identification reply is split by star: part 0 is the part number, 1 the serial, 2
        // the location, 3 the type, 4 the maker and 5 the hardware, as the two strings below place
        // them.
        const auto id = SplitAtStars(ReplyText(cf, "0xFDC5"));
        const std::string software = ReplyText(cf, "0xFEDA"); // byte 0: the number of fields
        const std::string vin = ReplyText(cf, "0xFEEC");
        std::ostringstream identification;
        // Both status values are expected as 3, apart from vinStatus, which is expected as 1 when
        // the scenario has no vehicle identification reply; software drops its count byte, and
        // that byte becomes fields.
        identification << "address=" << f.address << " status=3 location=" << id[2] << " maker=" << id[4]
                       << " part=" << id[0] << " serial=" << id[1] << " type=" << id[3] << " hardware=" << id[5]
                       << " softwareStatus=3 software=" << software.substr(1)
                       << " fields=" << static_cast<int>(software[0]) << " vinStatus=" << (vin.empty() ? 1 : 3)
                       << " vin=" << vin;
        f.identification = identification.str();
        // Every scenario function is expected as its own ECU holding exactly one control function,
        // which is what the tree walk in the test asserts.
        f.ecu = "part=" + id[0] + " serial=" + id[1] + " location=" + id[2] + " type=" + id[3] + " controlFunctions=1";
        result.push_back(f);
    }
    return result;
}

// Returns the first function with that address, or null; the pointer stays valid only while
// m_functions is left unchanged.
const ScenarioFunction* FindByAddress(const std::vector<ScenarioFunction>& functions, std::uint32_t address)
{
    for (const auto& f : functions) {
        if (f.address == address)
            return &f;
    }
    return nullptr;
}

class NetworkCheckReader : public ::testing::Test {
protected:
    void SetUp() override
    {
        // m_functions is derived before the library loads so that the settings and the
        // expectations come from the same parsed scenario.
        m_scenario = Scenario();
        m_functions = ScenarioFunctions(m_scenario);
        // The library copy gets the generated settings beside it; startup must succeed before any
        // connect call.
        lib.Load(SOWLINE_LIBRARY_PATH, ArchiveTest::Sandbox() / "lib", SettingsFor(m_scenario));
        ASSERT_TRUE(lib.Loaded());
        ASSERT_EQ(lib.startup(), 0);
    }
    void TearDown() override
    {
        // cleanup is skipped when Load failed, since there is nothing to shut down.
        if (lib.Loaded())
            lib.cleanup();
    }

    // Runs a check that ends by itself (a short boot-up time base and observation) and answers its archive.
    fs::path RunCheck()
    {
        // The results folder must end up holding exactly the one archive this check writes.
        const fs::path results = ArchiveTest::Sandbox() / "results";
        fs::create_directories(results);
        NetworkCheckParameters p = SowlineTest::CheckParameters(results);
        p.toolName = u"Reader check";
        p.toolVersion = u"2.7";
        p.toolSerialNumber = u"RC-19";
        // A short boot-up time base and observation time let the check reach its end without a
        // stop action.
        p.bootupTimeBase = 2;
        p.observationTime = 1;
        std::uint32_t slot = 99;
        EXPECT_EQ(lib.connect(kNetworkCheck, &slot), 0);
        EXPECT_EQ(SowlineTest::StartCheck(lib, slot, p), 0);
        std::vector<std::int32_t> codes;
        for (;;) {
            // A fresh 4096-byte buffer each round, because the previous round shrank it to that
            // record's length; length is the capacity going in and the record size coming out.
            std::vector<std::uint8_t> buffer(4096);
            auto length = static_cast<std::uint32_t>(buffer.size());
            const auto rc = lib.getStatus(slot, 1000, &length, buffer.data());
            if (rc == kIdleAndEmpty)
                break;
            if (rc == kNoRecordYet)
                continue;
            // Any other result fails the test and leaves the loop, so a broken slot cannot spin
            // forever.
            EXPECT_EQ(rc, 0);
            if (rc != 0)
                break;
            buffer.resize(length);
            if (const auto status = StatusRecord::ParseStatus(buffer))
                codes.push_back(status->code);
        }
        EXPECT_EQ(lib.disconnect(slot), 0);
        EXPECT_FALSE(codes.empty());
        // Only the last code is checked, so earlier phase codes may vary without failing.
        EXPECT_EQ(codes.empty() ? 0 : codes.back(), kFinishingEnded) << "the check ended by itself";
        std::vector<fs::path> files;
        for (const auto& entry : fs::directory_iterator(results))
            files.push_back(entry.path());
        EXPECT_EQ(files.size(), 1u);
        // An empty path is returned when no archive appeared, which the test body stops on.
        return files.empty() ? fs::path() : files[0];
    }

    // One reader action on the archive through DLL_StartAction2; answers the one record it posted (its
    // bytes after the record type) and checks the record type.
    std::vector<std::uint8_t> Read(std::int32_t action, std::int32_t recordType,
                                   const std::vector<std::uint8_t>& extra = {})
    {
        // The request block names the archive; the extra block carries selectors or indices and is
        // passed as null when empty.
        SCOPED_TRACE("action " + std::to_string(action));
        DataSetReaderRequest request;
        request.filePath = Jov::Platform::Utf8ToUtf16(m_archive.string());
        const auto block = request.Serialize();
        EXPECT_EQ(lib.startAction2(m_readerSlot, action, nullptr, 0, nullptr, 0, 0,
                                   static_cast<std::int32_t>(block.size()), block.data(),
                                   static_cast<std::int32_t>(extra.size()), extra.empty() ? nullptr : extra.data(),
                                   nullptr),
                  0);
        // One MiB, enough for the whole tree: with six functions it is 4 + 2 × 520 + 6 × (1028 +
        // 6785) = 47922 bytes.
        std::vector<std::uint8_t> buffer(1 << 20);
        auto length = static_cast<std::uint32_t>(buffer.size());
        EXPECT_EQ(lib.getStatus(m_readerSlot, 0, &length, buffer.data()), 0);
        buffer.resize(length);
        std::uint32_t after = 4096;
        std::vector<std::uint8_t> none(after);
        // A second read with zero wait must find the slot idle and empty, proving the action
        // posted exactly one record.
        EXPECT_EQ(lib.getStatus(m_readerSlot, 0, &after, none.data()), kIdleAndEmpty) << "one record only";
        if (buffer.size() < 4) {
            ADD_FAILURE() << "no record";
            return {};
        }
        // The first four bytes are the record type; the caller receives only what follows it.
        EXPECT_EQ(LeReader(buffer).I32(0), recordType);
        return std::vector<std::uint8_t>(buffer.begin() + 4, buffer.end());
    }

    static std::vector<std::uint8_t> Indices(std::vector<std::uint32_t> indices)
    {
        // Each index is written as a little-endian U32 at 4 × i, so {1, 0} becomes an 8-byte
        // block.
        std::vector<std::uint8_t> block(4 * indices.size());
        Jov::Platform::LeWriter w(block);
        for (std::size_t i = 0; i < indices.size(); ++i)
            w.U32(4 * i, indices[i]);
        return block;
    }

    // A control-function entry (of the tree) against the scenario; its address finds the function.
    void ExpectControlFunction(const LeReader& r, std::size_t at, std::set<std::uint32_t>* seen = nullptr)
    {
        // The address is the last field of the NAME entry; the identification entry follows
        // immediately at 1092.
        const std::uint32_t address = r.U32(at + 1088);
        const auto* expected = FindByAddress(m_functions, address);
        // ASSERT here leaves only this helper, not the calling test.
        ASSERT_NE(expected, nullptr) << "no control function of the scenario at " << address;
        EXPECT_EQ(NameAt(r, at), expected->name);
        EXPECT_EQ(IdentificationAt(r, at + kNameEntrySize), expected->identification);
        if (seen) {
            // insert fails for an address already seen, which reports a control function listed
            // twice.
            EXPECT_TRUE(seen->insert(address).second) << address << " twice";
        }
    }

    LibraryCopyTest::SowlineCopy lib;
    nlohmann::json m_scenario;
    std::vector<ScenarioFunction> m_functions;
    fs::path m_archive;
    std::uint32_t m_readerSlot = 99;
};

} // namespace

TEST_F(NetworkCheckReader, TheReaderReproducesTheScenarioFromTheChecksArchive)
{
    // The network check runs first; its archive is what every reader action below opens.
    m_archive = RunCheck();
    ASSERT_FALSE(m_archive.empty());
    ASSERT_EQ(lib.connect(kReader, &m_readerSlot), 0);
    const std::size_t n = m_functions.size();
    std::map<std::uint32_t, std::uint32_t> ecusPerCode;
    // Counts scenario functions per manufacturer. The assertion pins the scenario to two makers
    // with 2 and 4 functions (n = 6), which the fixed counts below rely on.
    for (const auto& f : m_functions)
        ++ecusPerCode[f.manufacturerCode];
    ASSERT_EQ(ecusPerCode, (std::map<std::uint32_t, std::uint32_t>{{333, 2}, {1007, 4}}));

    {
        SCOPED_TRACE("action 4: tool texts");
        const auto record = Read(4, 2);
        ASSERT_EQ(record.size(), kToolInfoSize);
        const LeReader r(record);
        // The tool texts sit at 256-byte strides; the text at 1024 is not checked.
        EXPECT_EQ(Text(r, 0, 128), "Jov");
        EXPECT_EQ(Text(r, 256, 128), "Reader check");
        EXPECT_EQ(Text(r, 512, 128), "RC-19");
        EXPECT_EQ(Text(r, 768, 128), "2.7");
        EXPECT_EQ(Text(r, 1280, 128), "PRELTONA1");
    }
    {
        SCOPED_TRACE("action 5: NAMEs and addresses");
        const auto record = Read(5, 3);
        ASSERT_EQ(record.size(), 4 + n * kNameEntrySize);
        const LeReader r(record);
        ASSERT_EQ(r.U32(0), n);
        std::set<std::uint32_t> seen;
        // Entry order is not assumed: each entry is matched by its address, and the seen set
        // reaching n shows that no address repeats.
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = 4 + i * kNameEntrySize;
            const auto* expected = FindByAddress(m_functions, r.U32(at + 1088));
            ASSERT_NE(expected, nullptr) << "entry " << i << " at address " << r.U32(at + 1088);
            EXPECT_EQ(NameAt(r, at), expected->name);
            seen.insert(expected->address);
        }
        EXPECT_EQ(seen.size(), n);
    }
    {
        SCOPED_TRACE("action 6: identification of every control function");
        // Selector 0 asks for every control function; selector 240 below asks for the one at that
        // address.
        const auto record = Read(6, 4, DataSetReaderExtra::Selector(0));
        ASSERT_EQ(record.size(), 4 + n * kIdentificationSize);
        const LeReader r(record);
        ASSERT_EQ(r.U32(0), n);
        std::set<std::uint32_t> seen;
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t at = 4 + i * kIdentificationSize;
            const auto* expected = FindByAddress(m_functions, r.U32(at));
            ASSERT_NE(expected, nullptr) << "entry " << i;
            EXPECT_EQ(IdentificationAt(r, at), expected->identification);
            seen.insert(expected->address);
        }
        EXPECT_EQ(seen.size(), n);
    }
    {
        SCOPED_TRACE("action 6: the tractor ECU by its address, with its vehicle identification number");
        const auto record = Read(6, 4, DataSetReaderExtra::Selector(240));
        ASSERT_EQ(record.size(), 4 + kIdentificationSize);
        const LeReader r(record);
        EXPECT_EQ(r.U32(0), 1u);
        EXPECT_EQ(IdentificationAt(r, 4), FindByAddress(m_functions, 240)->identification);
        // The vehicle identification text is also checked literally, so an empty expectation on
        // both sides cannot pass unnoticed.
        EXPECT_EQ(Text(r, 4 + 3616, 1024), "W0JOV6200N1004217*");
    }

    std::vector<std::uint32_t> codeOrder;
    {
        SCOPED_TRACE("action 11: the manufacturers");
        const auto record = Read(11, 8);
        ASSERT_EQ(record.size(), 4 + 2 * kManufacturerSize);
        const LeReader r(record);
        ASSERT_EQ(r.U32(0), 2u);
        for (std::size_t i = 0; i < 2; ++i) {
            const std::size_t at = 4 + i * kManufacturerSize;
            const std::uint32_t code = r.U32(at + 256);
            // The order of the manufacturers is kept, because the tree walk and the manufacturer
            // index in the later actions follow it.
            codeOrder.push_back(code);
            EXPECT_EQ(ManufacturerAt(r, at), "name=" + ManufacturerName(code) + " code=" + std::to_string(code) +
                                                 " ecus=" + std::to_string(ecusPerCode[code]));
        }
        EXPECT_EQ(std::set<std::uint32_t>(codeOrder.begin(), codeOrder.end()), (std::set<std::uint32_t>{333, 1007}));
    }
    {
        SCOPED_TRACE("action 9: the whole tree");
        const auto record = Read(9, 6);
        // Layout: a count, then for each manufacturer its entry followed by its ECUs, each ECU
        // immediately followed by its one control function.
        ASSERT_EQ(record.size(), 4 + 2 * kManufacturerSize + n * (kEcuSize + kControlFunctionSize));
        const LeReader r(record);
        ASSERT_EQ(r.U32(0), 2u);
        std::size_t at = 4;
        std::set<std::uint32_t> seen;
        for (const std::uint32_t code : codeOrder) {
            EXPECT_EQ(r.U32(at + 256), code);
            // The ECU count comes from the manufacturer entry itself and drives how many ECU and
            // control-function pairs follow.
            const std::uint32_t ecus = r.U32(at + 516);
            at += kManufacturerSize;
            for (std::uint32_t e = 0; e < ecus; ++e) {
                const std::size_t ecu = at;
                ASSERT_EQ(r.U32(ecu + 1024), 1u);
                at += kEcuSize;
                ExpectControlFunction(r, at, &seen);
                const auto* f = FindByAddress(m_functions, r.U32(at + 1088));
                ASSERT_NE(f, nullptr);
                // The control function must sit under the manufacturer its scenario NAME names.
                EXPECT_EQ(f->manufacturerCode, code);
                EXPECT_EQ(EcuAt(r, ecu), f->ecu);
                at += kControlFunctionSize;
            }
        }
        // The walk must end exactly at the end of the record, so neither missing nor trailing
        // bytes go unnoticed.
        EXPECT_EQ(at, record.size());
        EXPECT_EQ(seen.size(), n);
    }

    // Action 12 takes the manufacturer's position in the reader's order, not its code, so 333's
    // position is derived from codeOrder.
    const std::uint32_t implementMaker = codeOrder[0] == 333 ? 0 : 1;
    std::vector<std::string> implementEcus;
    {
        SCOPED_TRACE("action 12: manufacturer 333 and its ECUs");
        const auto record = Read(12, 9, Indices({implementMaker}));
        // This record has no leading count: the manufacturer entry is followed directly by its two
        // ECUs.
        ASSERT_EQ(record.size(), kManufacturerSize + 2 * kEcuSize);
        const LeReader r(record);
        EXPECT_EQ(ManufacturerAt(r, 0), "name=Maker 333 code=333 ecus=2");
        // ECUs are compared as sets because their order is not fixed; implementEcus keeps the
        // reader's order for the indices of action 13.
        std::set<std::string> got, expected;
        for (std::size_t e = 0; e < 2; ++e) {
            implementEcus.push_back(EcuAt(r, kManufacturerSize + e * kEcuSize));
            got.insert(implementEcus.back());
        }
        for (const auto& f : m_functions) {
            if (f.manufacturerCode == 333)
                expected.insert(f.ecu);
        }
        EXPECT_EQ(got, expected);
    }
    for (std::uint32_t e = 0; e < 2 && implementEcus.size() == 2; ++e) {
        SCOPED_TRACE("action 13: ECU " + std::to_string(e) + " of manufacturer 333 with its control function");
        // The indices are manufacturer position, then ECU position within it; the record is that
        // ECU followed by its control function.
        const auto record = Read(13, 10, Indices({implementMaker, e}));
        ASSERT_EQ(record.size(), kEcuSize + kControlFunctionSize);
        const LeReader r(record);
        EXPECT_EQ(EcuAt(r, 0), implementEcus[e]);
        ExpectControlFunction(r, kEcuSize);
        // The control function found by its address must belong to the same ECU that action 12
        // listed at this position.
        EXPECT_EQ(FindByAddress(m_functions, r.U32(kEcuSize + 1088))->ecu, implementEcus[e]);
    }
    EXPECT_EQ(lib.disconnect(m_readerSlot), 0);
}
