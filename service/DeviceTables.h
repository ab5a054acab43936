// The two tables of opened devices: DeviceTable finds a device by its key, ClientTable by the DeviceId
// of one of its registrations. Both have a fixed number of buckets, each a doubly linked list, so a
// lookup stays short with many devices. Neither locks: TableLock (CommandService) guards both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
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

} // namespace Jov::Service
