/*
 * Translates a statement in a single left-to-right pass, copying whatever it does not recognise.
 * The main loop looks at one character, and the branch or helper it picks both appends to the
 * output and moves the shared position past what it consumed. Literals and comments are consumed
 * whole, so nothing inside them is taken for a placeholder, parenthesis or keyword. Placeholder
 * numbering and the parenthesis stack carry state from one token to later ones, so the text has to
 * be read in order.
 */
#include "db/dialect.h"

#include <cctype>
#include <vector>

namespace veridy::db {

namespace {

// The cast matters because the cctype functions are undefined for negative char values, which
// bytes above 127 can be.
bool wordStart(char c) {
  return std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_';
}
bool wordChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool same(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

class Rewriter {
 public:
  // Only a view is kept, so the caller's text must outlive the object.
  explicit Rewriter(std::string_view in) : in_(in) { out_.reserve(in.size() + 16); }

  std::string run() {
    while (pos_ < in_.size()) {
      const char c = in_[pos_];
      if (c == '\'') {
        copyQuoted('\'');
      } else if (c == '"') {
        copyQuoted('"');
      } else if (c == '`') {
        // An unclosed backtick takes the rest of the text and still gets its closing double quote.
        const std::size_t end = in_.find('`', pos_ + 1);
        const std::size_t stop = end == std::string_view::npos ? in_.size() : end;
        out_ += '"';
        out_.append(in_.substr(pos_ + 1, stop - pos_ - 1));
        out_ += '"';
        pos_ = stop == in_.size() ? stop : stop + 1;
      } else if (c == '-' && peek(1) == '-') {
        // Stops before the newline, which the loop then copies as an ordinary character.
        const std::size_t end = in_.find('\n', pos_);
        const std::size_t stop = end == std::string_view::npos ? in_.size() : end;
        out_.append(in_.substr(pos_, stop - pos_));
        pos_ = stop;
      } else if (c == '/' && peek(1) == '*') {
        const std::size_t end = in_.find("*/", pos_ + 2);
        const std::size_t stop = end == std::string_view::npos ? in_.size() : end + 2;
        out_.append(in_.substr(pos_, stop - pos_));
        pos_ = stop;
      } else if (c == '?') {
        placeholder();
      } else if (c == '(') {
        out_ += c;
        parens_.push_back(pendingCast_);
        pendingCast_ = false;
        ++pos_;
      } else if (c == ')') {
        // A closing parenthesis without a partner is copied as it is; back() on an empty stack
        // would be undefined.
        if (!parens_.empty()) {
          if (parens_.back()) out_ += ") AS timestamptz";
          parens_.pop_back();
        }
        out_ += c;
        ++pos_;
      } else if (wordStart(c)) {
        word();
      } else {
        out_ += c;
        ++pos_;
      }
    }
    // Moves the result out, so an object serves one run.
    return std::move(out_);
  }

 private:
  char peek(std::size_t ahead) const {
    return pos_ + ahead < in_.size() ? in_[pos_ + ahead] : '\0';
  }

  void copyQuoted(char quote) {
    std::size_t i = pos_ + 1;
    while (i < in_.size()) {
      if (in_[i] == quote) {
        // A doubled quote is an escaped one: in 'it''s' the scan steps over the pair and ends at
        // the last quote.
        if (i + 1 < in_.size() && in_[i + 1] == quote) {
          i += 2;
          continue;
        }
        ++i;
        break;
      }
      ++i;
    }
    out_.append(in_.substr(pos_, i - pos_));
    pos_ = i;
  }

  void placeholder() {
    std::size_t i = pos_ + 1;
    int n = 0;
    bool numbered = false;
    while (i < in_.size() && std::isdigit(static_cast<unsigned char>(in_[i])) != 0) {
      n = n * 10 + (in_[i] - '0');
      numbered = true;
      ++i;
    }
    // For "?, ?5, ?" the output is $1, $5, $6, and a repeated ?5 stays $5 without raising the
    // highest number.
    if (!numbered) n = highest_ + 1;
    if (n > highest_) highest_ = n;
    out_ += '$';
    out_ += std::to_string(n);
    pos_ = i;
  }

  // The word at `at` and where it ends, after any white space.
  std::string_view wordAt(std::size_t at, std::size_t* end) const {
    while (at < in_.size() && std::isspace(static_cast<unsigned char>(in_[at])) != 0) ++at;
    std::size_t e = at;
    while (e < in_.size() && wordChar(in_[e])) ++e;
    *end = e;
    return in_.substr(at, e - at);
  }

  void word() {
    std::size_t end = pos_;
    while (end < in_.size() && wordChar(in_[end])) ++end;
    // Whole words are compared, so a name such as likes or indexed_at is never rewritten in part.
    const std::string_view w = in_.substr(pos_, end - pos_);
    std::size_t next = 0;
    if (same(w, "INDEXED")) {
      // INDEXED BY name
      if (const std::string_view by = wordAt(end, &next); same(by, "BY")) {
        std::size_t after = 0;
        wordAt(next, &after);
        pos_ = after;
        return;
      }
    } else if (same(w, "NOT")) {
      // Any other NOT falls through and is copied alone; in NOT LIKE the loop then meets LIKE as
      // its own word and yields NOT ILIKE.
      if (const std::string_view indexed = wordAt(end, &next); same(indexed, "INDEXED")) {
        pos_ = next;
        return;
      }
    } else if (same(w, "CROSS")) {
      if (const std::string_view join = wordAt(end, &next); same(join, "JOIN")) {
        out_ += "JOIN";
        pos_ = next;
        return;
      }
    } else if (same(w, "LIKE")) {
      out_ += "ILIKE";
      pos_ = end;
      return;
    } else if (same(w, "group_concat") && peekAfter(end) == '(') {
      out_ += "string_agg";
      pos_ = end;
      return;
    } else if (same(w, "ifnull") && peekAfter(end) == '(') {
      out_ += "COALESCE";
      pos_ = end;
      return;
    } else if (same(w, "julianday") && peekAfter(end) == '(') {
      // CAST((x) AS timestamptz): the opening parenthesis that follows adds the closing words.
      out_ += "CAST(";
      // Consumed by the next opening parenthesis. In julianday(max(a)) the stack holds true, then
      // false, so only the outer close adds the type: CAST((max(a)) AS timestamptz).
      pendingCast_ = true;
      pos_ = end;
      return;
    }
    out_.append(w);
    pos_ = end;
  }

  char peekAfter(std::size_t at) const {
    while (at < in_.size() && std::isspace(static_cast<unsigned char>(in_[at])) != 0) ++at;
    return at < in_.size() ? in_[at] : '\0';
  }

  std::string_view in_;
  std::size_t pos_ = 0;
  std::string out_;
  int highest_ = 0;
  std::vector<bool> parens_;  // per open parenthesis: it closes a julianday()
  bool pendingCast_ = false;
};

}  // namespace

std::string ToPostgres(std::string_view sqlite) {
  return Rewriter(sqlite).run();
}

}  // namespace veridy::db
