// The weekly schedule text ("timestrategy") and its list form. The command
// classes that carry a schedule forward their CMD_MakeDateTimeString and
// CMD_MakeDateTimeVector members here.
//
// Text form: one "day:value," pair per entry, no blanks, every pair ending
// with a comma. The value is the entry's time with bit 31 set when the day
// is on, written as a signed decimal number.
#pragma once

#include <vector>

#include "CCMDBase.h"
#include "DATA_TIME_S.h"
#include "platform/cstring.h"

// List to text. 0 for an empty list or one of more than 7 entries (text left
// as it was). Otherwise the text is rebuilt in list order, entries whose day
// is outside 0..6 dropped, and the result is 1 (also when every entry was
// dropped).
int TimeStrategyToText(const std::vector<DATA_TIME_S>& list, CString& text);

// Text to list, read through the object's int GetParam (so a missing day
// gives its "no find" warning). 0 for an empty text (list left as it was).
// Otherwise the list is cleared and filled in day order 0..6, each day from
// its first pair in the text, enable -1 or 0, time with bit 31 cleared; a
// pair without its comma is dropped. The result is 1.
int TimeStrategyFromText(CCMDBase& reader, const CString& text, std::vector<DATA_TIME_S>& list);
