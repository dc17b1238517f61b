// The OSD module's text helper, declared for its tests.
#pragma once

#include "platform/cstring.h"

// Replaces text by its UTF-8 form, read as system code page text. A text
// holding a sequence that is invalid in the code page becomes empty.
void AnsiToUtf8(CString& text);
