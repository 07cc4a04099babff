// Item paths: the names of the control environment's data items.
//
// A path optionally names the computer and the process that hold the item, then item
// names separated by "\" (levels) or "." (members):
//
//   remote          \\computer\process\{..\}name{sep name}     (computer "." = this one)
//   local machine   \\.\process\name{sep name}
//   absolute        \[..\]name{sep name}
//   relative        {..\}name{sep name}
//
// A name is either plain (any units but "\", ".", "'", CR and LF) or quoted: an
// apostrophe, any units with "''" standing for one apostrophe, a closing apostrophe; the
// bounds of a quoted name include its apostrophes. A single "." that ends the path
// belongs to the last name's tail. A process is a letter followed by letters, digits and
// "_". The item part of a path is its tail after the computer, the process and the "..\"
// steps.
//
// All functions work on UTF-16 text; the pointer forms take zero-terminated text. The
// parsers never throw: they return one of the parse codes below, which ItemPathResult
// turns into the result code handed to callers.
#pragma once

#include <memory>
#include <string_view>

#include "platform/os/wintypes.h"

// Parse codes of the grammar.
enum ItemPathParseCode : int {
    IPC_OK = 0,
    IPC_NO_OPENING_QUOTE = 1,     // internal: a quoted name read without its apostrophe
    IPC_EMPTY_TAIL = 2,           // nothing follows the process, or the tail is empty
    IPC_EMPTY_COMPUTER = 3,       // nothing follows "\\", or the computer name is empty
    IPC_EMPTY_PROCESS = 4,        // nothing follows the computer, or no process name
    IPC_THREE_BACKSLASHES = 5,    // "\\\" at the start
    IPC_NOT_DOUBLE_BACKSLASH = 6, // remote or local-machine form without its "\\"
    IPC_COMPUTER_NOT_ENDED = 7,   // the computer is not followed by "\"
    IPC_DOUBLE_SEPARATOR = 8,     // two separators in a row
    IPC_BAD_PROCESS = 9,          // process not a letter first, or not followed by "\"
    IPC_BAD_FORM_START = 10,      // local machine without ".", absolute without "\"
    IPC_TRAILING = 11,            // characters left, or a malformed "..\" step
    IPC_EMPTY_NAME = 12,          // an item name is empty
    IPC_BAD_COMPUTER_CHAR = 13,   // the computer name begins with a forbidden unit
    IPC_UNCLOSED_QUOTE = 14,      // a quoted name lacks its closing apostrophe
};

// Result codes of item paths that do not parse.
constexpr HRESULT ITEMPATH_E_EMPTY_COMPUTER = WxCode(0x8ABC0022u);
constexpr HRESULT ITEMPATH_E_BAD_COMPUTER_CHAR = WxCode(0x8ABC0023u);
constexpr HRESULT ITEMPATH_E_COMPUTER_NOT_ENDED = WxCode(0x8ABC0024u);
constexpr HRESULT ITEMPATH_E_EMPTY_PROCESS = WxCode(0x8ABC0025u);
constexpr HRESULT ITEMPATH_E_BAD_PROCESS = WxCode(0x8ABC0026u);
constexpr HRESULT ITEMPATH_E_EMPTY_TAIL = WxCode(0x8ABC0027u);
constexpr HRESULT ITEMPATH_E_TRAILING = WxCode(0x8ABC0028u);
constexpr HRESULT ITEMPATH_E_EMPTY_NAME = WxCode(0x8ABC0030u);
constexpr HRESULT ITEMPATH_E_NOT_DOUBLE_BACKSLASH = WxCode(0x8ABC0100u);
constexpr HRESULT ITEMPATH_E_THREE_BACKSLASHES = WxCode(0x8ABC0101u);
constexpr HRESULT ITEMPATH_E_DOUBLE_SEPARATOR = WxCode(0x8ABC0102u);
constexpr HRESULT ITEMPATH_E_BAD_FORM_START = WxCode(0x8ABC0103u);
constexpr HRESULT ITEMPATH_E_UNCLOSED_QUOTE = WxCode(0x8ABC0104u);

// Character classes.
bool IsPathSeparator(wchar16 c);
bool IsMemberSeparator(wchar16 c);
bool IsItemNameChar(wchar16 c);
bool IsAsciiLetter(wchar16 c);
// first: the unit is the first of the computer name (after it "." is allowed as well).
bool IsComputerNameChar(wchar16 c, bool first);

// The result code of a parse code.
HRESULT ItemPathResult(int code);

// The parsers. Each takes a cursor p (advanced over what it accepts) and the end of the
// text, and gives the bounds it found through the out-pointers, which may be null.
//
// ParseRemoteItemPath and ParseLocalMachineItemPath start at the leading "\\" (code 6
// without it); ParseAbsoluteItemPath starts at the leading "\". The item part bounds of
// the four form parsers and of ParseItemPathTail are those of the tail.
int ParseRemoteItemPath(const wchar16*& p, const wchar16* end, const wchar16** itemBegin,
                        const wchar16** itemEnd);
int ParseLocalMachineItemPath(const wchar16*& p, const wchar16* end, const wchar16** itemBegin,
                              const wchar16** itemEnd);
int ParseAbsoluteItemPath(const wchar16*& p, const wchar16* end, const wchar16** itemBegin,
                          const wchar16** itemEnd);
int ParseRelativeItemPath(const wchar16*& p, const wchar16* end, const wchar16** itemBegin,
                          const wchar16** itemEnd);
// An item name, then any number of (separator, item name); does not check what is left.
int ParseItemPathTail(const wchar16*& p, const wchar16* end, const wchar16** itemBegin,
                      const wchar16** itemEnd);
// "." (this computer) or a computer name.
int ParseComputerPart(const wchar16*& p, const wchar16* end, const wchar16** nameBegin,
                      const wchar16** nameEnd);
int ParseComputerName(const wchar16*& p, const wchar16* end, const wchar16** nameBegin,
                      const wchar16** nameEnd);
// A quoted or plain item name.
int ParseItemName(const wchar16*& p, const wchar16* end, const wchar16** nameBegin,
                  const wchar16** nameEnd);
int ParseQuotedName(const wchar16*& p, const wchar16* end, const wchar16** nameBegin,
                    const wchar16** nameEnd);
// One "..\" step; the "\" must not be followed by another "\".
int ParseParentStep(const wchar16*& p, const wchar16* end);

// Chooses the form by the first units and parses the whole path; the item part's bounds
// are given when the code is 0.
int ParseItemPath(std::u16string_view path, std::u16string_view* itemPart);

// Copies owned by the caller; null for a null argument.
std::unique_ptr<wchar16[]> DuplicateWideString(const wchar16* s);
std::unique_ptr<char[]> DuplicateString(const char* s);

// A new zero-terminated copy of the item part of path; null when path is null, does not
// parse, or its item part is empty.
std::unique_ptr<wchar16[]> GetItemPart(const wchar16* path);

// A new zero-terminated copy of the n units at p with the quoting removed: an apostrophe
// outside quotes opens a quoted stretch and is dropped; inside, "''" gives one apostrophe
// and a single apostrophe closes the stretch and is dropped.
std::unique_ptr<wchar16[]> UnquoteItemName(const wchar16* p, int n);

// Bounds of the first component of text. With first, or when text begins with "\\", the
// component is a computer part. Without a component, begin = end = the end of text. The
// text after a component begins with its delimiter.
void FindItemPathComponent(std::u16string_view text, const wchar16** begin, const wchar16** end,
                           bool first);
void FindItemPathComponent(const wchar16* text, const wchar16** begin, const wchar16** end,
                           bool first);
// The component after the one that ended at `from` (first = false), within text.
void NextItemPathComponent(std::u16string_view text, const wchar16* from, const wchar16** begin,
                           const wchar16** end);

// Name ranges unit by unit, folding ASCII letters to lower case and skipping an apostrophe
// unless the same side skipped one in the previous step; an exhausted range counts as 0.
// Returns the difference of the first unequal units.
int CompareItemNames(const wchar16* begin1, const wchar16* end1, const wchar16* begin2,
                     const wchar16* end2);

// The order of item paths: component by component with CompareItemNames; when every
// compared component is equal, the path with more components orders after the other.
// Paths that differ only in the case of letters are equal. A strict weak order.
int CompareItemPaths(std::u16string_view a, std::u16string_view b);
int CompareItemPaths(const wchar16* a, const wchar16* b);

// Makes sure every folder of the file's "/"-separated path exists, creating missing ones
// when create is true. Never changes the process's working directory. False on the first
// folder that is missing (create false), cannot be made, or is not a folder; folders made
// before stay.
bool CreateDirectoriesForPath(const char* filePath, bool create);
