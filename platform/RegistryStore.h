// The registry's database: this process's one connection to $JOV_ROOT/registry.db and the row
// operations that the registry calls are made of. Every call of the registry runs as one transaction
// through Run, which waits for other writers instead of failing and rolls back on any failure.
// Names here are UTF-8, as the database stores them; compared with NOCASE (ASCII folding only).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

struct sqlite3_stmt;

namespace Jov::Platform::RegistryStore {

using KeyId = std::int64_t;
inline constexpr KeyId kLocalMachineId = 1;
inline constexpr KeyId kCurrentUserId = 2;

struct ValueRow {
    std::string name;
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

struct ValueSize {
    std::string name;
    std::uint64_t bytes = 0;
};

class Connection;

class Transaction {
public:
    explicit Transaction(Connection& connection) : m_connection(connection) {}

    bool KeyExists(KeyId id);
    std::optional<KeyId> FindChild(KeyId parent, const std::string& name);
    KeyId AddChild(KeyId parent, const std::string& name);
    bool HasChildren(KeyId id);
    // Names of the subkeys in case-insensitive order.
    std::vector<std::string> ChildNames(KeyId id);
    std::optional<std::string> ChildAt(KeyId id, std::uint32_t index);

    std::optional<ValueRow> Value(KeyId key, const std::string& name);
    std::optional<ValueRow> ValueAt(KeyId key, std::uint32_t index);
    std::vector<ValueSize> ValueSizes(KeyId key);
    void SetValue(KeyId key, const std::string& name, std::uint32_t type, std::span<const std::uint8_t> data);
    bool DeleteValue(KeyId key, const std::string& name);

    // Deletes the key; its subkeys and values go with it (foreign-key cascade).
    void DeleteKey(KeyId id);
    // Deletes the subkeys and values of the key, keeping the key.
    void DeleteContent(KeyId id);

private:
    // A prepared statement of the connection's cache, reset and cleared of bindings.
    sqlite3_stmt* Prepare(const char* sql);

    Connection& m_connection;
};

// Runs body as one transaction (BEGIN IMMEDIATE when it writes): a body that answers non-zero is rolled
// back and its answer returned; a database failure rolls back and answers ERROR_BADDB; a busy database
// is waited for and the body run again.
std::int32_t Run(bool write, const std::function<std::int32_t(Transaction&)>& body);

} // namespace Jov::Platform::RegistryStore
