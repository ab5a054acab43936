// The two tables of opened devices: DeviceTable finds a device by its key, ClientTable by the DeviceId
// of one of its registrations. Both have a fixed number of buckets, each a doubly linked list, so a
// lookup stays short with many devices. Neither locks: TableLock (CommandService) guards both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "service/Device.h"
#include "service/DeviceKey.h"

namespace Jov::Service {

inline constexpr std::size_t kTableBuckets = 50021;

using Dax::ServiceExecutable::CDevice;

template <class Key, std::uint32_t (*Hash)(const Key&)>
class BucketTable {
public:
    struct Entry {
        Key key;
        std::shared_ptr<CDevice> device;
    };

    BucketTable() : m_buckets(kTableBuckets) {}

    std::shared_ptr<CDevice> Find(const Key& key) const
    {
        for (const Entry& e : BucketOf(key))
            if (e.key == key)
                return e.device;
        return nullptr;
    }
    // An entry with the key gets the device (the one it had is given back); else one is appended.
    std::shared_ptr<CDevice> Put(const Key& key, std::shared_ptr<CDevice> device)
    {
        auto& bucket = BucketOf(key);
        for (Entry& e : bucket)
            if (e.key == key) {
                std::swap(e.device, device);
                return device;
            }
        bucket.push_back(Entry{key, std::move(device)});
        ++m_count;
        return nullptr;
    }
    // Removes the entry of key; when `only` is given, only while the entry holds that device.
    bool Remove(const Key& key, const CDevice* only = nullptr)
    {
        auto& bucket = BucketOf(key);
        for (auto it = bucket.begin(); it != bucket.end(); ++it)
            if (it->key == key && (!only || it->device.get() == only)) {
                bucket.erase(it);
                --m_count;
                return true;
            }
        return false;
    }
    // Bucket order, then list order; f returns false to stop.
    template <class F>
    void ForEach(F f) const
    {
        for (const auto& bucket : m_buckets)
            for (const Entry& e : bucket)
                if (!f(e))
                    return;
    }
    std::vector<Entry> TakeAll()
    {
        std::vector<Entry> all;
        for (auto& bucket : m_buckets) {
            for (Entry& e : bucket)
                all.push_back(std::move(e));
            bucket.clear();
        }
        m_count = 0;
        return all;
    }
    std::size_t Count() const { return m_count; }

private:
    std::list<Entry>& BucketOf(const Key& key) { return m_buckets[Hash(key) % kTableBuckets]; }
    const std::list<Entry>& BucketOf(const Key& key) const { return m_buckets[Hash(key) % kTableBuckets]; }

    std::vector<std::list<Entry>> m_buckets;
    std::size_t m_count = 0;
};

inline std::uint32_t DeviceIdHash(const std::uint32_t& deviceId)
{
    return deviceId;
}

using DeviceTable = BucketTable<DeviceKey, &DeviceKeyHash>;
using ClientTable = BucketTable<std::uint32_t, &DeviceIdHash>;

// A client process may hold this many registrations; an OPEN DEVICE beyond it is answered 12.
inline constexpr std::size_t kMaxRegistrationsPerProcess = 256;

// The DeviceIds of the live registrations by the process named in their OPEN DEVICE, beside the
// ClientTable, so that the watcher looks at each process once however many registrations it holds.
// Guarded by TableLock like the tables.
class ProcessRegistrations {
public:
    std::size_t CountOf(std::uint32_t processId) const
    {
        const auto it = m_byProcess.find(processId);
        return it == m_byProcess.end() ? 0 : it->second.size();
    }
    void Add(std::uint32_t processId, std::uint32_t deviceId) { m_byProcess[processId].insert(deviceId); }
    void Remove(std::uint32_t processId, std::uint32_t deviceId)
    {
        const auto it = m_byProcess.find(processId);
        if (it != m_byProcess.end() && it->second.erase(deviceId) != 0 && it->second.empty())
            m_byProcess.erase(it);
    }
    std::vector<std::uint32_t> Processes() const
    {
        std::vector<std::uint32_t> processes;
        processes.reserve(m_byProcess.size());
        for (const auto& entry : m_byProcess)
            processes.push_back(entry.first);
        return processes;
    }
    std::vector<std::uint32_t> DeviceIdsOf(std::uint32_t processId) const
    {
        const auto it = m_byProcess.find(processId);
        return it == m_byProcess.end() ? std::vector<std::uint32_t>{}
                                       : std::vector<std::uint32_t>(it->second.begin(), it->second.end());
    }
    void Clear() { m_byProcess.clear(); }

private:
    std::map<std::uint32_t, std::set<std::uint32_t>> m_byProcess;
};

} // namespace Jov::Service
