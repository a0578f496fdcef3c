/*
 * BodySpooler holds arriving bytes in a string until the next piece would take them past the
 * threshold, then moves everything to a temporary file and writes there from then on. Finish hands
 * whichever store is in use to a RequestBody. That body reads from the file when there is one and
 * from the string otherwise, so callers need not know which it is.
 */
#include "http/body.h"

#include <fstream>
#include <vector>

#include "base/error.h"
#include "http/http_error.h"

namespace veridy::http {

namespace {
constexpr std::size_t kReadChunk = std::size_t{64} * 1024;
}

RequestBody RequestBody::FromMemory(std::string data) {
  RequestBody b;
  b.memory_ = std::move(data);
  return b;
}

RequestBody RequestBody::FromFile(TempFile file) {
  RequestBody b;
  // Read opens the file again by its path with its own stream, so the writing side is closed
  // first.
  file.Close();
  b.file_.emplace(std::move(file));
  return b;
}

std::uint64_t RequestBody::size() const noexcept {
  return file_ ? file_->size() : memory_.size();
}

void RequestBody::Read(const std::function<void(std::string_view)>& sink) const {
  if (!file_) {
    if (!memory_.empty()) sink(memory_);
    return;
  }
  std::ifstream in(file_->path(), std::ios::binary);
  if (!in) throw base::Error("read request body: cannot open spool file");
  std::vector<char> buf(kReadChunk);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const auto n = in.gcount();
    // The last read usually comes up short and ends the loop, yet gcount still holds its bytes, so
    // they are passed on before the state is tested.
    if (n > 0) sink(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
  if (in.bad()) throw base::Error("read request body: read failed");
}

std::string RequestBody::ReadAll(std::uint64_t max) const {
  // Tested before anything is loaded, so a spooled body over the limit is never pulled into
  // memory.
  if (size() > max) throw HttpError(413, "Request Entity Too Large");
  if (!file_) return memory_;
  std::string out;
  out.reserve(size());
  Read([&](std::string_view piece) { out.append(piece); });
  return out;
}

BodySpooler::BodySpooler(std::filesystem::path dir, std::size_t threshold)
    : dir_(std::move(dir)), threshold_(threshold) {}

void BodySpooler::Append(std::string_view data) {
  if (file_) {
    file_->Write(data);
    return;
  }
  // With a threshold of 10 and 6 bytes held, 4 more stay in memory, while 5 more move all 11 to
  // the file.
  if (memory_.size() + data.size() <= threshold_) {
    memory_.append(data);
    return;
  }
  file_.emplace(TempFile::Create(dir_, "body"));
  // The bytes held so far go first, which keeps the file in arrival order.
  file_->Write(memory_);
  file_->Write(data);
  memory_.clear();
  memory_.shrink_to_fit();
}

RequestBody BodySpooler::Finish() {
  if (file_) {
    TempFile f = std::move(*file_);
    // Moving out of an optional leaves it engaged, so it is emptied explicitly.
    file_.reset();
    return RequestBody::FromFile(std::move(f));
  }
  return RequestBody::FromMemory(std::move(memory_));
}

}  // namespace veridy::http
