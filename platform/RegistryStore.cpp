#include "platform/RegistryStore.h"

#include "platform/Environment.h"

#include <sqlite3.h>

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <map>
#include <mutex>
#include <new>
#include <unistd.h>

namespace Jov::Platform::RegistryStore {
namespace {

constexpr std::int32_t kBadDb = 1009;
// Each wait inside SQLite; Run goes on retrying a busy database up to kGiveUpAfter in all, so a caller
// sees ERROR_BADDB only when another process holds the database far longer than any call needs.
constexpr int kBusyTimeoutMs = 5000;
constexpr auto kGiveUpAfter = std::chrono::seconds(60);
constexpr int kSchemaVersion = 1;

constexpr const char* kSchema =
    "CREATE TABLE keys("
    "  id INTEGER PRIMARY KEY AUTOINCREMENT,"
    "  parent INTEGER REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  UNIQUE(parent, name));"
    "CREATE TABLE key_values("
    "  key INTEGER NOT NULL REFERENCES keys(id) ON DELETE CASCADE,"
    "  name TEXT NOT NULL COLLATE NOCASE,"
    "  type INTEGER NOT NULL,"
    "  data BLOB NOT NULL,"
    "  PRIMARY KEY(key, name)) WITHOUT ROWID;"
    "INSERT INTO keys(id, parent, name) VALUES(1, NULL, 'HKEY_LOCAL_MACHINE'), (2, NULL, 'HKEY_CURRENT_USER');"
    "PRAGMA user_version = 1;";

// A statement that failed inside a transaction, with SQLite's code.
struct DatabaseFailure {
    int code;
};

bool IsBusy(int code)
{
    const int primary = code & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Resets the statement when it goes out of scope, so no statement keeps a read lock past its use.
class Query {
public:
    explicit Query(sqlite3_stmt* statement) : m_statement(statement) {}
    ~Query() { sqlite3_reset(m_statement); }
    Query(const Query&) = delete;
    Query& operator=(const Query&) = delete;

    Query& Bind(int index, std::int64_t value)
    {
        Check(sqlite3_bind_int64(m_statement, index, value));
        return *this;
    }
    Query& Bind(int index, const std::string& text)
    {
        Check(sqlite3_bind_text(m_statement, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT));
        return *this;
    }
    Query& Bind(int index, std::span<const std::uint8_t> data)
    {
        // A null pointer would bind NULL, not an empty blob.
        Check(data.empty() ? sqlite3_bind_zeroblob(m_statement, index, 0)
                           : sqlite3_bind_blob64(m_statement, index, data.data(), data.size(), SQLITE_TRANSIENT));
        return *this;
    }
    // True while a row is there.
    bool Step()
    {
        const int rc = sqlite3_step(m_statement);
        if (rc == SQLITE_ROW)
            return true;
        if (rc == SQLITE_DONE)
            return false;
        throw DatabaseFailure{rc};
    }
    std::int64_t Int(int column) const { return sqlite3_column_int64(m_statement, column); }
    std::string Text(int column) const
    {
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(m_statement, column));
        return text ? std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(m_statement, column)))
                    : std::string();
    }
    std::vector<std::uint8_t> Blob(int column) const
    {
        const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(m_statement, column));
        const int size = sqlite3_column_bytes(m_statement, column);
        return data ? std::vector<std::uint8_t>(data, data + size) : std::vector<std::uint8_t>();
    }

private:
    static void Check(int rc)
    {
        if (rc != SQLITE_OK)
            throw DatabaseFailure{rc};
    }

    sqlite3_stmt* m_statement;
};

} // namespace

// This process's connection. Statements are prepared once per connection and kept.
class Connection {
public:
    ~Connection() { Close(); }

    bool IsOpenOn(const std::string& path) const { return m_db != nullptr && m_path == path; }

    // SQLITE_OK, or the code that made the database unusable (the connection stays closed).
    int Open(const std::string& path)
    {
        Close();
        // Created here, not by SQLite, so that the file (and the WAL files SQLite gives the same mode)
        // is private to the user from the start. A link in its place is refused, a dangling one included:
        // following it would create or change a file wherever it points.
        const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0)
            return SQLITE_CANTOPEN;
        struct stat st {};
        const bool own = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
        ::close(fd);
        if (!own)
            return SQLITE_CANTOPEN;
        int rc = sqlite3_open_v2(path.c_str(), &m_db,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_NOFOLLOW, nullptr);
        if (rc == SQLITE_OK) {
            m_path = path;
            sqlite3_extended_result_codes(m_db, 1);
            sqlite3_busy_timeout(m_db, kBusyTimeoutMs);
            rc = Prepare();
        }
        if (rc != SQLITE_OK)
            Close();
        return rc;
    }

    void Close()
    {
        for (auto& [sql, statement] : m_statements)
            sqlite3_finalize(statement);
        m_statements.clear();
        if (m_db)
            sqlite3_close_v2(m_db);
        m_db = nullptr;
        m_path.clear();
    }

    sqlite3_stmt* Statement(const char* sql)
    {
        auto it = m_statements.find(sql);
        if (it != m_statements.end())
            return it->second;
        sqlite3_stmt* statement = nullptr;
        const int rc = sqlite3_prepare_v3(m_db, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement, nullptr);
        if (rc != SQLITE_OK)
            throw DatabaseFailure{rc};
        m_statements.emplace(sql, statement);
        return statement;
    }

    void Exec(const char* sql)
    {
        const int rc = sqlite3_exec(m_db, sql, nullptr, nullptr, nullptr);
        if (rc != SQLITE_OK)
            throw DatabaseFailure{rc};
    }

    void RollbackIfOpen()
    {
        if (m_db && !sqlite3_get_autocommit(m_db))
            sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }

private:
    // An intact file with our schema (made when the file is new), WAL and cascading deletes. A file of
    // another program, another schema or a damaged one is refused before anything is written to it.
    int Prepare()
    {
        try {
            std::int64_t version = 0, tables = 0;
            {
                // One statement, so both come from the same state of a file another process may be
                // making at this moment.
                Query query(Statement("SELECT (SELECT user_version FROM pragma_user_version),"
                                      " (SELECT count(*) FROM sqlite_schema)"));
                if (query.Step()) {
                    version = query.Int(0);
                    tables = query.Int(1);
                }
            }
            if ((version == 0 && tables != 0) || (version != 0 && version != kSchemaVersion))
                return SQLITE_NOTADB;
            {
                Query check(Statement("PRAGMA quick_check"));
                if (!check.Step() || check.Text(0) != "ok")
                    return SQLITE_CORRUPT;
            }
            {
                Query mode(Statement("PRAGMA journal_mode=WAL"));
                if (!mode.Step() || mode.Text(0) != "wal")
                    return SQLITE_NOTADB;
            }
            Exec("PRAGMA foreign_keys=ON");
            // Atomic and consistent after a crash of the process; only a power loss may cost the last calls.
            Exec("PRAGMA synchronous=NORMAL");
            if (version == 0) {
                // Another process may have made the schema since the look above.
                Exec("BEGIN IMMEDIATE");
                bool fresh = false;
                {
                    Query query(Statement("PRAGMA user_version"));
                    fresh = query.Step() && query.Int(0) == 0;
                }
                if (fresh)
                    Exec(kSchema);
                Exec("COMMIT");
            }
            return SQLITE_OK;
        } catch (const DatabaseFailure& failure) {
            RollbackIfOpen();
            return failure.code;
        }
    }

    sqlite3* m_db = nullptr;
    std::string m_path;
    std::map<const char*, sqlite3_stmt*> m_statements; // keyed by the SQL literal's address
};

sqlite3_stmt* Transaction::Prepare(const char* sql)
{
    sqlite3_stmt* statement = m_connection.Statement(sql);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return statement;
}

bool Transaction::KeyExists(KeyId id)
{
    Query query(Prepare("SELECT 1 FROM keys WHERE id = ?1"));
    return query.Bind(1, id).Step();
}

std::optional<KeyId> Transaction::FindChild(KeyId parent, const std::string& name)
{
    Query query(Prepare("SELECT id FROM keys WHERE parent = ?1 AND name = ?2"));
    if (!query.Bind(1, parent).Bind(2, name).Step())
        return std::nullopt;
    return query.Int(0);
}

KeyId Transaction::AddChild(KeyId parent, const std::string& name)
{
    Query query(Prepare("INSERT INTO keys(parent, name) VALUES(?1, ?2) RETURNING id"));
    if (!query.Bind(1, parent).Bind(2, name).Step())
        throw DatabaseFailure{SQLITE_ERROR};
    const KeyId id = query.Int(0);
    query.Step(); // finishes the insert
    return id;
}

bool Transaction::HasChildren(KeyId id)
{
    Query query(Prepare("SELECT 1 FROM keys WHERE parent = ?1 LIMIT 1"));
    return query.Bind(1, id).Step();
}

std::vector<std::string> Transaction::ChildNames(KeyId id)
{
    Query query(Prepare("SELECT name FROM keys WHERE parent = ?1 ORDER BY name"));
    query.Bind(1, id);
    std::vector<std::string> names;
    while (query.Step())
        names.push_back(query.Text(0));
    return names;
}

std::optional<std::string> Transaction::ChildAt(KeyId id, std::uint32_t index)
{
    Query query(Prepare("SELECT name FROM keys WHERE parent = ?1 ORDER BY name LIMIT 1 OFFSET ?2"));
    if (!query.Bind(1, id).Bind(2, std::int64_t{index}).Step())
        return std::nullopt;
    return query.Text(0);
}

std::optional<ValueRow> Transaction::Value(KeyId key, const std::string& name)
{
    Query query(Prepare("SELECT name, type, data FROM key_values WHERE key = ?1 AND name = ?2"));
    if (!query.Bind(1, key).Bind(2, name).Step())
        return std::nullopt;
    return ValueRow{query.Text(0), static_cast<std::uint32_t>(query.Int(1)), query.Blob(2)};
}

std::optional<ValueRow> Transaction::ValueAt(KeyId key, std::uint32_t index)
{
    Query query(Prepare("SELECT name, type, data FROM key_values WHERE key = ?1 ORDER BY name LIMIT 1 OFFSET ?2"));
    if (!query.Bind(1, key).Bind(2, std::int64_t{index}).Step())
        return std::nullopt;
    return ValueRow{query.Text(0), static_cast<std::uint32_t>(query.Int(1)), query.Blob(2)};
}

std::vector<ValueSize> Transaction::ValueSizes(KeyId key)
{
    Query query(Prepare("SELECT name, length(data) FROM key_values WHERE key = ?1"));
    query.Bind(1, key);
    std::vector<ValueSize> sizes;
    while (query.Step())
        sizes.push_back({query.Text(0), static_cast<std::uint64_t>(query.Int(1))});
    return sizes;
}

void Transaction::SetValue(KeyId key, const std::string& name, std::uint32_t type, std::span<const std::uint8_t> data)
{
    // An existing value keeps the spelling of its name, as on Windows.
    Query query(Prepare("INSERT INTO key_values(key, name, type, data) VALUES(?1, ?2, ?3, ?4) "
                        "ON CONFLICT(key, name) DO UPDATE SET type = excluded.type, data = excluded.data"));
    query.Bind(1, key).Bind(2, name).Bind(3, std::int64_t{type}).Bind(4, data).Step();
}

bool Transaction::DeleteValue(KeyId key, const std::string& name)
{
    Query query(Prepare("DELETE FROM key_values WHERE key = ?1 AND name = ?2 RETURNING 1"));
    const bool deleted = query.Bind(1, key).Bind(2, name).Step();
    if (deleted)
        query.Step();
    return deleted;
}

void Transaction::DeleteKey(KeyId id)
{
    Query query(Prepare("DELETE FROM keys WHERE id = ?1"));
    query.Bind(1, id).Step();
}

void Transaction::DeleteContent(KeyId id)
{
    {
        Query query(Prepare("DELETE FROM keys WHERE parent = ?1"));
        query.Bind(1, id).Step();
    }
    Query query(Prepare("DELETE FROM key_values WHERE key = ?1"));
    query.Bind(1, id).Step();
}

namespace {

// SQLITE_OK with the body's answer in result, or the code of the failure.
int Attempt(Connection& connection, bool write, const std::function<std::int32_t(Transaction&)>& body,
            std::int32_t& result)
{
    const std::string path = (StateRoot() / "registry.db").string();
    if (!connection.IsOpenOn(path)) {
        const int rc = connection.Open(path);
        if (rc != SQLITE_OK)
            return rc;
    }
    try {
        connection.Exec(write ? "BEGIN IMMEDIATE" : "BEGIN");
        Transaction transaction(connection);
        result = body(transaction);
        connection.Exec(result == 0 ? "COMMIT" : "ROLLBACK");
        return SQLITE_OK;
    } catch (const DatabaseFailure& failure) {
        connection.RollbackIfOpen();
        return failure.code;
    } catch (const std::bad_alloc&) {
        connection.RollbackIfOpen();
        return SQLITE_NOMEM;
    }
}

} // namespace

std::int32_t Run(bool write, const std::function<std::int32_t(Transaction&)>& body)
{
    static std::mutex lock;
    static Connection connection; // guarded by lock
    std::lock_guard guard(lock);
    const auto giveUp = std::chrono::steady_clock::now() + kGiveUpAfter;
    for (;;) {
        std::int32_t result = 0;
        const int rc = Attempt(connection, write, body, result);
        if (rc == SQLITE_OK)
            return result;
        if (IsBusy(rc) && std::chrono::steady_clock::now() < giveUp)
            continue;
        // Opened afresh by the next call, so a database that was repaired meanwhile is used again.
        connection.Close();
        return kBadDb;
    }
}

} // namespace Jov::Platform::RegistryStore
