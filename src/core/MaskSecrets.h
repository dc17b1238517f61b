// The one function that hides secrets before a text reaches a trace or a log.
#pragma once

#include <string>

// Returns `text` with every secret replaced by "******":
//  - the value of a "name=value" pair (up to ';', CR, LF or the end) whose
//    name contains "pass", "pwd" or "auth" (any case);
//  - the value word after an option "-name" whose name contains one of them;
//  - the userinfo of "scheme://user:pass@host": everything up to the last
//    '@' before the next blank, CR or LF.
// NULL gives "".
std::string MaskSecrets(const char* text);
std::string MaskSecrets(const std::string& text);
// The same, and every occurrence of secret (a password the caller knows,
// such as the session's own) is replaced first. An empty secret is ignored.
std::string MaskSecrets(const std::string& text, const std::string& secret);
