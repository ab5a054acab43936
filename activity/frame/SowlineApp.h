// CSowlineApp: the one per-process object of the activity library, created when the library is loaded
// and destroyed when it is unloaded. It owns the table mutex and the process-wide state of the exports:
// the connection table (none before the first DLL_Startup and after the last DLL_Cleanup) and the
// start-up count. Unloading does not delete connection objects; that is the work of DLL_Cleanup.
#pragma once

#include <cstdint>
#include <mutex>

#include "activity/frame/Client.h"

class CSowlineApp {
public:
    CSowlineApp() = default;
    ~CSowlineApp() = default;
    CSowlineApp(const CSowlineApp&) = delete;
    CSowlineApp& operator=(const CSowlineApp&) = delete;

    // Guards the table pointer, the start-up count and every slot. Export calls hold it only while they
    // read or change the table, never while a connection object waits.
    std::mutex& TableMutex() { return m_tableMutex; }

    // All below: only with TableMutex held.
    CClient* Table() const { return m_table; }
    void SetTable(CClient* table) { m_table = table; }
    std::uint32_t& StartupCount() { return m_startupCount; }

private:
    std::mutex m_tableMutex;
    CClient* m_table = nullptr;      // owned; guarded by m_tableMutex
    std::uint32_t m_startupCount = 0; // guarded by m_tableMutex
};

// The application object of this library.
CSowlineApp& TheApp();
