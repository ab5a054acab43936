/*
 * Holds the table from type number to create function behind one mutex: RegisterConnectionType
 * replaces, adds or removes an entry and returns the function it displaced, and FindConnectionType
 * scans the same list in order.
 */
#include "activity/frame/ConnectionFactory.h"

#include <mutex>
#include <utility>
#include <vector>

namespace {

struct Registry {
    std::mutex lock;
    std::vector<std::pair<std::int32_t, ConnectionCreateFunction>> types; // guarded by lock
};

// Built on first use, so registrations from static objects of the library are safe at load.
Registry& TheRegistry()
{
    static Registry registry;
    return registry;
}

} // namespace

ConnectionCreateFunction RegisterConnectionType(std::int32_t type, ConnectionCreateFunction create)
{
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.lock);
    for (auto it = registry.types.begin(); it != registry.types.end(); ++it) {
        if (it->first == type) {
            const auto previous = it->second;
            // Erasing inside the loop is fine because the function returns right after, so the
            // invalidated iterator is never advanced.
            if (create != nullptr)
                it->second = create;
            else
                registry.types.erase(it);
            return previous;
        }
    }
    // Removing a type that has no entry changes nothing and returns NULL.
    if (create != nullptr)
        registry.types.emplace_back(type, create);
    return nullptr;
}

ConnectionCreateFunction FindConnectionType(std::int32_t type)
{
    auto& registry = TheRegistry();
    std::lock_guard lock(registry.lock);
    for (const auto& [t, create] : registry.types) {
        if (t == type)
            return create;
    }
    return nullptr;
}
