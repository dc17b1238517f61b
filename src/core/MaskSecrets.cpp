// Masking of secrets in request, reply, URL and command texts before they are
// traced. Works on bytes; multibyte text passes through unchanged.
#include "core/MaskSecrets.h"

#include <cstring>

namespace {

const char kMask[] = "******";

bool IsSecretName(const std::string& s, size_t begin, size_t end) {
  std::string name;
  name.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    char c = s[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    name.push_back(c);
  }
  return name.find("pass") != std::string::npos || name.find("pwd") != std::string::npos ||
         name.find("auth") != std::string::npos;
}

bool IsAlpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsNameChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '_' || c == '-' || c == '.'; }
bool IsSchemeChar(char c) { return IsAlpha(c) || IsDigit(c) || c == '+' || c == '-' || c == '.'; }

// "scheme://userinfo@host": the userinfo is replaced. It reaches up to the
// last '@' before the first blank, CR or LF, so a password holding '/', '?',
// '#', ':' or "://" is hidden whole.
std::string MaskUserInfo(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t sep = s.find("://", i);
    if (sep == std::string::npos) break;
    bool hasScheme = sep > 0 && IsSchemeChar(s[sep - 1]);
    size_t authority = sep + 3;
    size_t at = std::string::npos;
    for (size_t end = authority; end < s.size(); ++end) {
      char c = s[end];
      if (c == '\r' || c == '\n' || IsBlank(c)) break;
      if (c == '@') at = end;
    }
    out.append(s, i, authority - i);
    if (hasScheme && at != std::string::npos && at > authority) {
      out.append(kMask);
      i = at;
    } else {
      i = authority;  // a later "://" may still carry a userinfo
    }
  }
  out.append(s, i, std::string::npos);
  return out;
}

// "name=value": the value of a secret name up to ';', CR, LF or the end.
std::string MaskPairs(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t eq = s.find('=', i);
    if (eq == std::string::npos) break;
    size_t nameBegin = eq;
    while (nameBegin > i && IsNameChar(s[nameBegin - 1])) --nameBegin;
    size_t valueEnd = s.find_first_of(";\r\n", eq + 1);
    if (valueEnd == std::string::npos) valueEnd = s.size();
    out.append(s, i, eq + 1 - i);
    if (nameBegin < eq && IsSecretName(s, nameBegin, eq) && valueEnd > eq + 1) {
      out.append(kMask);
      i = valueEnd;
    } else {
      i = eq + 1;
    }
  }
  out.append(s, i, std::string::npos);
  return out;
}

// "-name value": the value word after a secret option name.
std::string MaskOptions(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    bool optionStart = s[i] == '-' && (i == 0 || IsBlank(s[i - 1]) || s[i - 1] == '\n') &&
                       i + 1 < s.size() && IsAlpha(s[i + 1]);
    if (!optionStart) {
      out.push_back(s[i++]);
      continue;
    }
    size_t nameEnd = i + 1;
    while (nameEnd < s.size() && !IsBlank(s[nameEnd]) && s[nameEnd] != '\r' && s[nameEnd] != '\n' &&
           s[nameEnd] != '=')
      ++nameEnd;
    size_t valueBegin = nameEnd;
    while (valueBegin < s.size() && IsBlank(s[valueBegin])) ++valueBegin;
    // The value runs up to the next option or the line end, so a secret
    // with inner blanks ("-passwd Zq9 Xw7") is hidden whole.
    size_t valueEnd = valueBegin;
    for (size_t scan = valueBegin; scan < s.size() && s[scan] != '\r' && s[scan] != '\n';) {
      if (!IsBlank(s[scan])) {
        valueEnd = ++scan;
        continue;
      }
      size_t next = scan;
      while (next < s.size() && IsBlank(s[next])) ++next;
      if (next + 1 < s.size() && s[next] == '-' && IsAlpha(s[next + 1])) break;
      scan = next;
    }
    out.append(s, i, valueBegin - i);
    if (valueBegin > nameEnd && valueEnd > valueBegin && s[valueBegin] != '-' &&
        IsSecretName(s, i + 1, nameEnd)) {
      out.append(kMask);
      i = valueEnd;
    } else {
      i = valueBegin;
    }
  }
  return out;
}

}  // namespace

std::string MaskSecrets(const std::string& text) {
  // A mask can remove what ended another rule's match (a blank that ended a
  // URL, an '=' that ended an option name), so the rules run again until
  // the text no longer changes: masking a masked text changes nothing. Each
  // pass that changes the text hides more of it; a few passes suffice.
  std::string out = MaskUserInfo(MaskOptions(MaskPairs(text)));
  for (int pass = 0; pass < 8; ++pass) {
    std::string next = MaskUserInfo(MaskOptions(MaskPairs(out)));
    if (next == out) break;
    out.swap(next);
  }
  return out;
}

std::string MaskSecrets(const std::string& text, const std::string& secret) {
  if (secret.empty()) return MaskSecrets(text);
  std::string plain;
  plain.reserve(text.size());
  size_t i = 0;
  for (size_t hit = text.find(secret); hit != std::string::npos; hit = text.find(secret, i)) {
    plain.append(text, i, hit - i);
    plain.append(kMask);
    i = hit + secret.size();
  }
  plain.append(text, i, std::string::npos);
  return MaskSecrets(plain);
}

std::string MaskSecrets(const char* text) {
  if (text == nullptr) return std::string();
  return MaskSecrets(std::string(text));
}
