// A network check whose run does no bus work, for the tests of the connection's action entry: its start
// marks the check prepared, sets the result path to ResultFolder/ArchiveFileName and starts a worker
// that waits for the stop flag and then runs the real stop sequence; its Finish posts 256 and 257.
//
// The parameter block's ToolName steers the start, so tests through the exports can choose too:
// "fail <n>" answers n after preparing, "throw <n>" throws (after preparing) the exception that the
// action entry answers with n (192 to 198).
#pragma once

#include "activity/dataset/NetworkCheckStatus.h"
#include "activity/dataset/SowlineProt.h"
#include "activity/dataset/xmlbinding/Exceptions.h"
#include "activity/frame/Helpers.h"

#include <xercesc/dom/DOMException.hpp>
#include <xercesc/util/RuntimeException.hpp>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

class FakeNetworkCheck final : public SowlineProt {
public:
    ~FakeNetworkCheck() override { EndCheck(); }

    // For tests that drive the progress rules directly.
    void SetWords(std::int32_t phase, std::int32_t bootupProgress, std::int32_t requestProgress, std::int32_t extra)
    {
        m_phase = phase;
        m_bootupProgress = bootupProgress;
        m_requestProgress = requestProgress;
        m_extraValue = extra;
    }
    std::int32_t Phase() const { return m_phase; }
    std::int32_t BootupProgress() const { return m_bootupProgress; }
    std::int32_t RequestProgress() const { return m_requestProgress; }
    std::int32_t ExtraValue() const { return m_extraValue; }
    bool IsPrepared() const { return m_prepared; }
    std::string StartedDevice() const
    {
        std::lock_guard lock(m_fakeLock);
        return m_device;
    }

protected:
    std::int32_t Start(const std::string& deviceName, std::int32_t) override
    {
        {
            std::lock_guard lock(m_fakeLock);
            m_device = deviceName;
        }
        m_phase = kPhasePreparing;
        {
            std::lock_guard lock(m_preparationLock);
            m_prepared = true;
        }
        SetResultPath(JoinPath(m_parameters.archiveFileName, m_parameters.resultFolder));
        const std::u16string& command = m_parameters.toolName;
        if (command.starts_with(u"fail "))
            return std::stoi(WideToNarrow(command.substr(5)));
        if (command.starts_with(u"throw "))
            Throw(std::stoi(WideToNarrow(command.substr(6))));
        // Straight to the boot-up phase, so action 8 finds it without waiting for the worker.
        m_phase = kPhaseBootup;
        StartCheckWorker();
        return NetworkCheckAnswer::kOk;
    }

    std::int32_t Finish() override
    {
        std::lock_guard lock(m_preparationLock);
        if (!m_prepared || m_finishing)
            return NetworkCheckAnswer::kOk;
        PostStatus(NetworkCheckStatus::kFinishingBegins);
        m_prepared = false;
        ReleaseDocumentAndXercesPlatform();
        PostStatus(NetworkCheckStatus::kFinishingEnded);
        return NetworkCheckAnswer::kOk;
    }

    void RunCheckWorker() override
    {
        while (!IsStopRequested())
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        StopSequence();
        SetActionRunning(false);
    }

private:
    [[noreturn]] static void Throw(int code)
    {
        switch (code) {
        case NetworkCheckAnswer::kXmlException:
            throw Jov::XmlBinding::CXmlException("xml layer");
        case NetworkCheckAnswer::kXercesXmlException:
            throw xercesc::RuntimeException(__FILE__, __LINE__, xercesc::XMLExcepts::Gen_ParseInProgress);
        case NetworkCheckAnswer::kXercesDomException:
            throw xercesc::DOMException(xercesc::DOMException::NOT_FOUND_ERR);
        case NetworkCheckAnswer::kBindingException:
            throw Jov::XmlBinding::InvalidOperationException("Cannot read value of non-existent attribute.");
        case NetworkCheckAnswer::kBindingError:
            throw Jov::XmlBinding::Error("binding error");
        case NetworkCheckAnswer::kStandardException:
            throw std::length_error("standard");
        default:
            throw code;
        }
    }

    mutable std::mutex m_fakeLock;
    std::string m_device; // guarded by m_fakeLock
};
