#include "app/secrets.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/percent.h"
#include "base/strings.h"

namespace kelpotter::app {
namespace {

constexpr std::string_view kMask = "xxxxx";

struct Span {
  size_t begin;
  size_t end;
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool KeyAt(std::string_view s, size_t at, std::string_view key) {
  if (at + key.size() > s.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    if (Lower(s[at + i]) != key[i]) return false;
  }
  return true;
}

// The values of "password" and "pwd" entries: "key = value", the value
// bare, in single or double quotes (a backslash escapes the next
// character, as libpq reads it) or in braces (SQL Server). A bare value ends
// at one of the stop characters, and at white space unless blanks_kept.
// `forms` receives each value as written, without its quotes and
// unescaped.
void PairSpans(std::string_view s, std::string_view stops, bool blanks_kept,
               std::vector<Span>& spans, std::vector<std::string>* forms) {
  for (size_t at = 0; at < s.size(); ++at) {
    size_t key_size = KeyAt(s, at, "password") ? 8 : KeyAt(s, at, "pwd") ? 3 : 0;
    if (key_size == 0) continue;
    if (at > 0 && IsNameChar(s[at - 1])) continue;
    size_t i = at + key_size;
    while (i < s.size() && IsSpace(s[i])) ++i;
    if (i >= s.size() || s[i] != '=') continue;
    ++i;
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t begin = i;
    if (i < s.size() && (s[i] == '\'' || s[i] == '"' || s[i] == '{')) {
      const char close = s[i] == '{' ? '}' : s[i];
      const bool escapes = s[i] != '{';
      std::string unescaped;
      ++i;
      size_t inner = i;
      while (i < s.size() && s[i] != close) {
        if (escapes && s[i] == '\\' && i + 1 < s.size()) ++i;
        unescaped.push_back(s[i++]);
      }
      size_t inner_end = i;
      if (i < s.size()) ++i;
      if (forms != nullptr) {
        forms->emplace_back(s.substr(inner, inner_end - inner));
        forms->push_back(std::move(unescaped));
      }
    } else {
      while (i < s.size() && stops.find(s[i]) == std::string_view::npos &&
             (blanks_kept || !IsSpace(s[i]))) {
        ++i;
      }
    }
    if (i == begin) continue;
    spans.push_back({begin, i});
    if (forms != nullptr) forms->emplace_back(s.substr(begin, i - begin));
    at = i - 1;
  }
}

// The password of each "scheme://user:password@host" in s.
void UriUserinfoSpans(std::string_view s, std::vector<Span>& spans) {
  for (size_t pos = s.find("://"); pos != std::string_view::npos; pos = s.find("://", pos + 3)) {
    size_t start = pos + 3;
    size_t end = start;
    while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && !IsSpace(s[end]) &&
           s[end] != '"' && s[end] != '\'') {
      ++end;
    }
    std::string_view authority = s.substr(start, end - start);
    size_t at = authority.rfind('@');
    if (at == std::string_view::npos) continue;
    size_t colon = authority.substr(0, at).find(':');
    if (colon == std::string_view::npos || colon + 1 == at) continue;
    spans.push_back({start + colon + 1, start + at});
  }
}

std::string MaskSpans(std::string_view s, std::vector<Span> spans) {
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.begin < b.begin; });
  std::string out;
  size_t done = 0;
  for (const Span& span : spans) {
    if (span.end <= done) continue;
    size_t begin = std::max(span.begin, done);
    out.append(s.substr(done, begin - done));
    out.append(kMask);
    done = span.end;
  }
  out.append(s.substr(done));
  return out;
}

// Password fields wherever a text shows them, whatever string they are of.
std::string MaskPasswordFields(std::string_view text) {
  std::vector<Span> spans;
  PairSpans(text, ";&\"',)", false, spans, nullptr);
  UriUserinfoSpans(text, spans);
  return MaskSpans(text, std::move(spans));
}

// The password fields of one connection string and the forms of their
// values.
struct Passwords {
  std::vector<Span> spans;
  std::vector<std::string> forms;  // longest first
};

Passwords FindPasswords(std::string_view dsn) {
  Passwords p;
  std::vector<std::string> forms;
  const bool uri = dsn.find("://") != std::string_view::npos;
  // SQL Server's "key=value;..." form ends a value at ";" only, libpq's
  // "key=value key=value" at white space, a URI's query at "&".
  const bool semicolons = !uri && dsn.find(';') != std::string_view::npos;
  PairSpans(dsn, semicolons ? ";" : "&#", semicolons, p.spans, &forms);
  if (uri) {
    UriUserinfoSpans(dsn, p.spans);
  } else {
    // "user:password@tcp(host)/db": the password runs from the first ":" to
    // the "@" before "tcp(" or "unix(" and may hold ":", "@" and "=";
    // without either, an "@" with no "=" or blank before it.
    size_t at = std::string_view::npos;
    for (std::string_view marker : {"@tcp(", "@unix("}) {
      size_t found = dsn.rfind(marker);
      if (found != std::string_view::npos && (at == std::string_view::npos || found > at)) at = found;
    }
    bool marked = at != std::string_view::npos;
    if (!marked) at = dsn.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view info = dsn.substr(0, at);
      size_t colon = info.find(':');
      bool plain = info.find('=') == std::string_view::npos &&
                   std::none_of(info.begin(), info.end(), IsSpace);
      if (colon != std::string_view::npos && colon + 1 < at && (marked || plain)) {
        p.spans.push_back({colon + 1, at});
      }
    }
  }
  for (const Span& s : p.spans) forms.emplace_back(dsn.substr(s.begin, s.end - s.begin));
  for (std::string& f : forms) {
    std::string trimmed(base::TrimSpace(f));
    if (trimmed.empty()) continue;
    std::string decoded = *base::PercentDecode(trimmed, base::BadEscape::kKeep);
    for (std::string* form : {&trimmed, &decoded}) {
      if (!form->empty() && std::find(p.forms.begin(), p.forms.end(), *form) == p.forms.end()) {
        p.forms.push_back(*form);
      }
    }
  }
  std::sort(p.forms.begin(), p.forms.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return p;
}

void ReplaceAll(std::string& text, std::string_view what, std::string_view with) {
  if (what.empty()) return;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

// Every echo of the connection string shows it with its passwords masked.
void MaskEchoes(std::string& text, std::string_view dsn, const Passwords& p) {
  if (p.spans.empty()) return;
  ReplaceAll(text, dsn, MaskSpans(dsn, p.spans));
}

}  // namespace

std::string RedactConnectionSecrets(std::string_view text, std::string_view dsn) {
  Passwords p = FindPasswords(dsn);
  std::string out(text);
  MaskEchoes(out, dsn, p);
  out = MaskPasswordFields(out);
  // A form that the string itself shows outside its password fields (the
  // user or database name) reads as that name and stays.
  const std::string elsewhere = MaskSpans(dsn, p.spans);
  for (const std::string& form : p.forms) {
    if (!base::ContainsWholeWord(elsewhere, form)) base::ReplaceWholeWords(out, form, kMask);
  }
  return out;
}

std::string RedactConnectionStrings(std::string_view text,
                                    std::initializer_list<std::string_view> dsns) {
  std::string out(text);
  for (std::string_view dsn : dsns) MaskEchoes(out, dsn, FindPasswords(dsn));
  return MaskPasswordFields(out);
}

namespace {

template <typename Clean>
Error Cleaned(Error err, Clean clean) {
  std::string message = err.Message();
  std::string cleaned = clean(message);
  if (cleaned == message) return err;
  return Error(std::move(cleaned), err.Kind());
}

}  // namespace

Error RedactError(Error err, std::initializer_list<std::string_view> dsns) {
  return Cleaned(std::move(err), [&](std::string text) {
    for (std::string_view dsn : dsns) text = RedactConnectionSecrets(text, dsn);
    return text;
  });
}

Error RedactConnectionStringsOf(Error err, std::initializer_list<std::string_view> dsns) {
  return Cleaned(std::move(err),
                 [&](const std::string& text) { return RedactConnectionStrings(text, dsns); });
}

}  // namespace kelpotter::app
