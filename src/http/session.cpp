/*
 * Keeps sessions in a map guarded by a mutex and gives a request its own copy to work on.
 * SessionStore::Get looks up the cookie's identifier, copies the data out under the lock and
 * attaches the Session to the request; reads and changes on that Session then need no lock. Save
 * writes the copy back and renews the cookie. Session reaches into the store's private members, so
 * it must take mu_ itself before touching sessions_.
 */
#include "http/session.h"

#include "base/crypto.h"

namespace veridy::http {

namespace {
// Get sweeps out expired entries at most once per interval; between sweeps, lookups check the
// expiry themselves.
constexpr auto kPurgeInterval = std::chrono::minutes(1);
}

std::optional<std::string> Session::Get(std::string_view key) const {
  const auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  return it->second;
}

void Session::Set(std::string_view key, std::string value) {
  data_.insert_or_assign(std::string(key), std::move(value));
}

void Session::Delete(std::string_view key) {
  const auto it = data_.find(key);
  if (it != data_.end()) data_.erase(it);
}

void Session::Save() {
  // One clock reading serves the stored entry and the cookie, so both expire at the same moment.
  const auto now = store_.options_.clock();
  {
    std::lock_guard lock(store_.mu_);
    // data_ goes in as a copy, so this session can be changed and saved again.
    store_.storeLocked(id_, data_, now);
  }
  isNew_ = false;
  Cookie c = store_.cookie(id_);
  c.maxAge = store_.options_.lifetime;
  c.expires = now + store_.options_.lifetime;
  response_.SetCookie(c);
}

void Session::Regenerate() {
  {
    std::lock_guard lock(store_.mu_);
    store_.sessions_.erase(id_);
  }
  id_ = store_.newId();
}

void Session::Destroy() {
  {
    std::lock_guard lock(store_.mu_);
    store_.sessions_.erase(id_);
  }
  data_.clear();
  response_.ExpireCookie(store_.cookie(id_));
}

// The caller must hold mu_. Only a new identifier can trigger eviction, since replacing an entry
// does not grow the map. With maxSessions 3 and three live entries, a fourth identifier drops the
// one expiring first, leaving two before the insert.
void SessionStore::storeLocked(const std::string& id, Session::Data data, base::Time now) {
  if (sessions_.size() >= options_.maxSessions && sessions_.find(id) == sessions_.end()) {
    std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires <= now; });
    lastPurge_ = now;
    // The empty check ends the loop when maxSessions is 0, where the size test alone would stay
    // true.
    while (!sessions_.empty() && sessions_.size() >= options_.maxSessions) {
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second.expires < oldest->second.expires) oldest = it;
      }
      sessions_.erase(oldest);
    }
  }
  sessions_.insert_or_assign(id, Entry{std::move(data), now + options_.lifetime});
}

std::optional<std::string> SessionStore::Peek(std::string_view id, std::string_view key) const {
  if (id.empty()) return std::nullopt;
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  const auto it = sessions_.find(id);
  if (it == sessions_.end() || it->second.expires <= now) return std::nullopt;
  const auto value = it->second.data.find(key);
  if (value == it->second.data.end()) return std::nullopt;
  return value->second;
}

std::size_t SessionStore::DeleteWhere(std::string_view key, std::string_view value,
                                      std::string_view keepId) {
  std::lock_guard lock(mu_);
  return std::erase_if(sessions_, [&](const auto& kv) {
    if (kv.first == keepId) return false;
    const auto it = kv.second.data.find(key);
    return it != kv.second.data.end() && it->second == value;
  });
}

SessionStore::SessionStore(SessionOptions options) : options_(std::move(options)) {
  // Calling an empty std::function throws, so a clock left unset falls back to the real one.
  if (!options_.clock) options_.clock = base::Now;
}

Cookie SessionStore::cookie(std::string value) const {
  Cookie c;
  c.name = options_.cookieName;
  c.value = std::move(value);
  c.path = options_.path;
  c.httpOnly = options_.httpOnly;
  c.secure = options_.secure;
  c.sameSite = options_.sameSite;
  return c;
}

std::string SessionStore::newId() const {
  return base::RandomHex(32);
}

Session& SessionStore::Get(Context& ctx) {
  Request& req = ctx.request();
  // The cookie name is part of the key, so stores with different cookies can serve one request
  // side by side.
  const std::string localKey = "session:" + options_.cookieName;
  if (auto* cached = req.LocalAs<std::shared_ptr<Session>>(localKey)) return **cached;

  const auto now = options_.clock();
  std::string id(req.Cookie(options_.cookieName));
  std::optional<Session::Data> data;
  {
    std::lock_guard lock(mu_);
    if (now - lastPurge_ >= kPurgeInterval) {
      lastPurge_ = now;
      std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires <= now; });
    }
    if (!id.empty()) {
      const auto it = sessions_.find(id);
      if (it != sessions_.end()) {
        if (it->second.expires > now) {
          data = it->second.data;
        } else {
          sessions_.erase(it);
        }
      }
    }
  }
  std::shared_ptr<Session> session;
  if (data) {
    session.reset(new Session(*this, ctx.response(), std::move(id), std::move(*data), false));
  } else {
    // An unknown or expired identifier from the cookie is not reused; the new session gets one
    // made here.
    session.reset(new Session(*this, ctx.response(), newId(), {}, true));
  }
  req.SetLocal(localKey, session);
  return *session;
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void SessionStore::PurgeExpired() {
  const auto now = options_.clock();
  std::lock_guard lock(mu_);
  lastPurge_ = now;
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.expires <= now; });
}

}  // namespace veridy::http
