#pragma once
// Server-side sessions in memory, found by a random identifier in a cookie. A session lives
// `lifetime` from its last Save; expired ones are purged. Within one request every call to
// SessionStore::Get returns the same Session, whose data are a copy: changes reach the store
// only with Save (the last save wins).

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/timefmt.h"
#include "http/context.h"
#include "http/cookie.h"

namespace veridy::http {

struct SessionOptions {
  std::string cookieName = "session";
  std::chrono::seconds lifetime = std::chrono::hours(12);
  std::string path = "/";
  bool httpOnly = true;
  bool secure = false;
  SameSite sameSite = SameSite::kStrict;
  std::function<base::Time()> clock = base::Now;
  // Stored sessions at most; a save beyond it drops the one closest to expiry, so memory stays
  // bounded whatever the number of visitors.
  std::size_t maxSessions = 10000;
};

class SessionStore;

class Session {
 public:
  using Data = std::map<std::string, std::string, std::less<>>;

  const std::string& id() const noexcept { return id_; }
  // True until the session is first saved.
  bool isNew() const noexcept { return isNew_; }

  std::optional<std::string> Get(std::string_view key) const;
  void Set(std::string_view key, std::string value);
  void Delete(std::string_view key);

  // Stores the data and sends the cookie again with a fresh lifetime.
  void Save();
  // A new identifier; what was stored under the old one is deleted. The data stay with this
  // session and are stored under the new identifier at the next Save.
  void Regenerate();
  // Deletes the stored data and expires the cookie.
  void Destroy();

 private:
  friend class SessionStore;
  Session(SessionStore& store, Response& response, std::string id, Data data, bool isNew)
      : store_(store),
        response_(response),
        id_(std::move(id)),
        data_(std::move(data)),
        isNew_(isNew) {}

  SessionStore& store_;
  Response& response_;
  std::string id_;
  Data data_;
  bool isNew_;
};

class SessionStore {
 public:
  explicit SessionStore(SessionOptions options);
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // The session that the request's cookie names, or a new empty one (stored only when saved).
  Session& Get(Context& ctx);

  // The value under `key` in the unexpired session stored as `id`, without touching the
  // request: for decisions taken before a request is routed.
  std::optional<std::string> Peek(std::string_view id, std::string_view key) const;
  // Deletes every stored session whose `key` holds `value`, except the one stored as
  // `keepId`; returns how many went.
  std::size_t DeleteWhere(std::string_view key, std::string_view value, std::string_view keepId);

  // Sessions currently stored (expired ones included until purged).
  std::size_t size() const;
  void PurgeExpired();

  const SessionOptions& options() const noexcept { return options_; }

 private:
  friend class Session;
  struct Entry {
    Session::Data data;
    base::Time expires;
  };

  Cookie cookie(std::string value) const;
  void storeLocked(const std::string& id, Session::Data data, base::Time now);
  std::string newId() const;

  SessionOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Entry, std::less<>> sessions_;
  base::Time lastPurge_{};
};

}  // namespace veridy::http
