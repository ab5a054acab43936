#include "maker/j2534/ServiceDevices.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "common/J2534.h"
#include "maker/j2534/PassThruLibrary.h"
#include "platform/Registry.h"
#include "platform/Text.h"

namespace Jov::Maker::PassThru {

namespace {

namespace Reg = Platform::Registry;

constexpr char16_t kSupportKey[] = u"Software\\PassThruSupport.04.04";
constexpr char kApiVersion[] = "04.04";

struct AutomaticName {
    const char* name;
    std::uint32_t type; // 0: only through a registered key's type
};
constexpr AutomaticName kAutomaticNames[] = {
    {"JOV_DAX_AUTO", 1},   {"JOV_QAR2_AUTO", 9},     {"JOV_NYXA_AUTO", 17},
    {"JOV_LCEXT_AUTO", 0}, {"JOV_LCINT_AUTO", 0}, {"JOV_DAX_CDS_AUTO", 0},
};

const AutomaticName* FindAutomatic(std::string_view name)
{
    for (const auto& a : kAutomaticNames)
        if (name == a.name)
            return &a;
    return nullptr;
}

std::optional<std::uint32_t> Dword(Reg::HKEY key, std::u16string_view name)
{
    std::uint32_t value = 0;
    if (Reg::RegQueryDword(key, name, value) != Reg::ERROR_SUCCESS)
        return std::nullopt;
    return value;
}

// Dotted decimal text as the u32 of its address bytes in network order; 0 when absent or not an address.
std::uint32_t DottedAddress(Reg::HKEY key, std::u16string_view name)
{
    std::u16string text;
    if (Reg::RegQueryString(key, name, text) != Reg::ERROR_SUCCESS)
        return 0;
    in_addr address{};
    if (::inet_pton(AF_INET, Platform::Utf16ToUtf8(text).c_str(), &address) != 1)
        return 0;
    return address.s_addr;
}

void CopyText(char* target, std::string_view text)
{
    const std::size_t n = std::min(text.size(), J2534_TEXT_SIZE - 1);
    std::memcpy(target, text.data(), n);
    target[n] = '\0';
}

std::int32_t FailOf(DaxResult r)
{
    switch (r) {
    case DaxResult::NoService:
        return PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, "the device service does not run");
    case DaxResult::ServiceGone:
        return PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, "the device service has stopped");
    case DaxResult::Busy:
        return PassThruLibrary::Fail(ERR_FAILED, "the device service is kept busy by another client");
    case DaxResult::NoAnswer:
        return PassThruLibrary::Fail(ERR_FAILED, "the device service did not answer");
    case DaxResult::Answered:
        break;
    }
    return STATUS_NOERROR;
}

} // namespace

std::optional<Backend> ChooseBackend(std::string_view deviceName)
{
    if (deviceName == kLocalDeviceName)
        return Backend::Simulated;
    if (const char* choice = std::getenv(kBackendVariable); choice && *choice) {
        if (std::strcmp(choice, "service") == 0)
            return Backend::Service;
        if (std::strcmp(choice, "sim") == 0)
            return Backend::Simulated;
        return std::nullopt;
    }
    if (const char* scenario = std::getenv(kScenarioVariable); scenario && *scenario)
        return Backend::Simulated;
    return CDaxServiceClient::ServiceRuns() ? Backend::Service : Backend::Simulated;
}

std::optional<ResolvedName> ResolveDeviceName(std::string_view deviceName)
{
    ResolvedName resolved;
    resolved.discover = deviceName == kDiscoverDeviceName;
    const AutomaticName* automatic = FindAutomatic(deviceName);
    resolved.request.deviceType = automatic ? automatic->type : 0;
    bool registered = false;

    Reg::HKEY root{};
    if (Reg::RegOpenKeyEx(Reg::HKEY_LOCAL_MACHINE, kSupportKey, Reg::KEY_READ, &root) == Reg::ERROR_SUCCESS) {
        const std::u16string wanted = Platform::Utf8ToUtf16(deviceName);
        std::u16string subName;
        for (std::uint32_t i = 0; !registered && Reg::RegEnumKey(root, i, subName) == Reg::ERROR_SUCCESS; ++i) {
            Reg::HKEY sub{};
            if (Reg::RegOpenKeyEx(root, subName, Reg::KEY_READ, &sub) != Reg::ERROR_SUCCESS)
                continue;
            std::u16string name;
            if (Reg::RegQueryString(sub, u"Name", name) == Reg::ERROR_SUCCESS && name == wanted) {
                registered = true;
                DaxOpenRequest& q = resolved.request;
                q.deviceAddress = DottedAddress(sub, u"Jov Specific Address");
                q.localAddress = DottedAddress(sub, u"Jov Specific Address local");
                if (auto port = Dword(sub, u"Jov Specifc Port"))
                    q.port = htons(static_cast<std::uint16_t>(*port));
                if (auto type = Dword(sub, u"Jov Specific Type"))
                    q.deviceType = *type;
                if (auto serial = Dword(sub, u"Jov Specific Serial"))
                    q.deviceSerial = *serial;
            }
            Reg::RegCloseKey(sub);
        }
        Reg::RegCloseKey(root);
    }
    if (automatic || resolved.discover) {
        // Whatever device of the type answers first.
        resolved.request.deviceAddress = 0;
        if (automatic && resolved.request.deviceType == 0)
            return std::nullopt;
    } else if (!registered) {
        return std::nullopt;
    }
    if (resolved.discover) {
        resolved.request.state = 2;
        resolved.request.deviceType = 0;
    }
    return resolved;
}

ServiceDevices& ServiceDevices::Instance()
{
    static ServiceDevices devices;
    return devices;
}

std::int32_t ServiceDevices::Open(const std::string& name, std::uint32_t* deviceId)
{
    const auto resolved = ResolveDeviceName(name);
    if (!resolved)
        return PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, "no device is registered as '" + name + "'");
    CDaxServiceClient client;
    if (const DaxResult r = client.Attach(); r != DaxResult::Answered)
        return FailOf(r);
    if (resolved->discover) {
        std::uint32_t status = 0;
        if (const DaxResult r = client.Discover(resolved->request.port, status); r != DaxResult::Answered)
            return FailOf(r);
        *deviceId = 0;
        return status == STATUS_NOERROR ? STATUS_NOERROR
                                        : PassThruLibrary::Fail(static_cast<std::int32_t>(status), "no device found");
    }
    DaxOpenRequest request = resolved->request;
    request.clientProcessId = static_cast<std::uint32_t>(::getpid());
    DaxOpenAnswer answer;
    if (const DaxResult r = client.OpenDevice(request, answer); r != DaxResult::Answered)
        return FailOf(r);
    if (answer.status != STATUS_NOERROR)
        return PassThruLibrary::Fail(static_cast<std::int32_t>(answer.status), "the device service opened no device");
    Device device;
    device.serviceDeviceId = answer.deviceId;
    device.firmwareVersion = answer.versionText;
    if (!OpenDeviceObjects(answer, device.objects)) {
        std::uint32_t status = 0;
        client.CloseDevice(answer.deviceId, request.clientProcessId, status);
        return PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, "the device's objects cannot be opened");
    }
    std::lock_guard lock(m_lock);
    const std::uint32_t id = m_nextId++;
    m_devices.emplace(id, std::move(device));
    *deviceId = id;
    return STATUS_NOERROR;
}

std::int32_t ServiceDevices::Close(std::uint32_t deviceId)
{
    std::uint32_t serviceDeviceId = 0;
    {
        std::lock_guard lock(m_lock);
        auto it = m_devices.find(deviceId);
        if (it == m_devices.end())
            return PassThruLibrary::Fail(ERR_INVALID_DEVICE_ID, "no open device with this id");
        serviceDeviceId = it->second.serviceDeviceId;
        m_devices.erase(it); // released here whatever the service answers
    }
    CDaxServiceClient client;
    std::uint32_t status = 0;
    DaxResult r = client.Attach();
    if (r == DaxResult::Answered)
        r = client.CloseDevice(serviceDeviceId, static_cast<std::uint32_t>(::getpid()), status);
    if (r != DaxResult::Answered)
        return FailOf(r);
    return status == STATUS_NOERROR ? STATUS_NOERROR
                                    : PassThruLibrary::Fail(static_cast<std::int32_t>(status), "the service refused the close");
}

std::int32_t ServiceDevices::ReadVersion(std::uint32_t deviceId, char* firmware, char* library, char* api)
{
    if (!firmware || !library || !api)
        return PassThruLibrary::Fail(ERR_NULL_PARAMETER, "no place for the version texts");
    std::lock_guard lock(m_lock);
    auto it = m_devices.find(deviceId);
    if (it == m_devices.end())
        return PassThruLibrary::Fail(ERR_INVALID_DEVICE_ID, "no open device with this id");
    if (it->second.objects.commandBlock->Word(Dax::kValid).load() == 0)
        return PassThruLibrary::Fail(ERR_DEVICE_NOT_CONNECTED, "the device is lost");
    CopyText(firmware, it->second.firmwareVersion);
    CopyText(library, JOV_VERSION_TEXT);
    CopyText(api, kApiVersion);
    return STATUS_NOERROR;
}

std::int32_t ServiceDevices::NotOffered(std::uint32_t deviceId)
{
    {
        std::lock_guard lock(m_lock);
        if (!m_devices.contains(deviceId))
            return PassThruLibrary::Fail(ERR_INVALID_DEVICE_ID, "no open device with this id");
    }
    return PassThruLibrary::Fail(ERR_NOT_SUPPORTED, "channels of service devices are not offered yet");
}

} // namespace Jov::Maker::PassThru
