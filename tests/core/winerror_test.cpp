/*
 * Checks exceptions that pair an operating-system error code with a generic error number, and the
 * shared-library wrapper that throws them. The two halves meet in the last-error value: a WinError
 * built without arguments takes its code and text from there, so the value has to be set
 * immediately before construction. A failed library load shows up in that same value, while a
 * failed symbol lookup arrives as a WinError, unless the caller asks for null instead.
 */
#include "core/osdep/winerror.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "core/osdep/shared_library.h"
#include "platform/os/last_error.h"

using kv::tqm::osdep::OSException;
using kv::tqm::osdep::SharedLibrary;
using kv::tqm::osdep::WinError;
namespace ex = kv::tqm::exception;

TEST(OSException, DefaultAndExplicit) {
    const OSException unknown;
    EXPECT_STREQ(unknown.what(), "Unknown error");
    EXPECT_EQ(unknown.GetErrorCode(), 42);
    EXPECT_EQ(unknown.GetOsCode(), 0);

    const OSException e("device gone", 31);
    EXPECT_STREQ(e.what(), "device gone");
    EXPECT_EQ(e.GetErrorCode(), 42);
    EXPECT_EQ(e.GetOsCode(), 31);
}

TEST(WinError, ReadsTheLastErrorAndTheSystemText) {
    wxos::SetLastError(2);
    const WinError e;
    EXPECT_EQ(e.GetOsCode(), 2);
    EXPECT_EQ(e.GetErrorCode(), 7);
    EXPECT_STREQ(e.what(), "The system cannot find the file specified");

    // The temporary lives until the comparison ends, so the text from what() can still be read
    // there.
    wxos::SetLastError(127);
    EXPECT_STREQ(WinError().what(), "The specified procedure could not be found");
}

TEST(WinError, CodeWithoutSystemTextKeepsUnknownError) {
    // With no system text for 54321, the code itself is kept, while message and generic number
    // fall back to the values of a default OSException.
    wxos::SetLastError(54321);
    const WinError e;
    EXPECT_EQ(e.GetOsCode(), 54321);
    EXPECT_STREQ(e.what(), "Unknown error");
    EXPECT_EQ(e.GetErrorCode(), 42);
}

TEST(WinError, ExplicitMessageAndCode) {
    const WinError e("library not loaded", 9999);
    EXPECT_STREQ(e.what(), "library not loaded");
    EXPECT_EQ(e.GetOsCode(), 9999);
    EXPECT_EQ(e.GetErrorCode(), 42);
}

TEST(WinError, GenericErrorNumbers) {
    struct Row {
        i32 os;
        i32 generic;
    };
    // Several codes may share a generic number: 2, 3 and 15 all give 7. Code 0 maps to 0, not to
    // the fallback 42, which 1, 126, 183 and -1 receive.
    const Row rows[] = {
        {0, 0},   {2, 7},    {3, 7},     {15, 7},  {4, 11}, {5, E_ACCESSDENIED},
        {6, 1},   {87, 1},   {8, 2},     {14, 2},  {11, 23}, {16, 8},
        {19, 8},  {32, 8},   {33, 8},    {20, 37}, {23, -508}, {38, 4},
        {39, 9},  {80, -98}, {1, 42},    {126, 42}, {183, 42}, {-1, 42},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(WinError("x", r.os).GetErrorCode(), r.generic) << r.os;
    }
    // The generic number is signed and this one has its top bit set, so it is cast before being
    // compared with the unsigned literal.
    EXPECT_EQ(static_cast<u32>(WinError("x", 5).GetErrorCode()), 0x80070005u);
}

TEST(WinError, CaughtThroughTheFamilyBase) {
    try {
        ex::ThrowException(WinError("boom", 5), "SharedLibrary", 161);
    } catch (const ex::Exception& e) {
        EXPECT_STREQ(e.what(), "boom");
        EXPECT_STREQ(e.file(), "SharedLibrary");
        EXPECT_EQ(e.line(), 161);
        // The cast succeeds only if ThrowException kept the dynamic type; a copy sliced to the
        // base would give null here.
        const auto* w = dynamic_cast<const OSException*>(&e);
        ASSERT_NE(w, nullptr);
        EXPECT_EQ(w->GetOsCode(), 5);
        return;
    }
    FAIL() << "nothing thrown";
}

TEST(SharedLibrary, EmptyPathIsNotLoaded) {
    SharedLibrary none;
    EXPECT_FALSE(none.IsLoaded());
    SharedLibrary empty(kv::tqm::TqmString(""));
    EXPECT_FALSE(empty.IsLoaded());
    // True as second argument turns a failed lookup into null; false makes the same lookup throw.
    EXPECT_EQ(empty.GetSymbol("anything", true), nullptr);
    try {
        empty.GetSymbol("anything", false);
        FAIL() << "nothing thrown";
    } catch (const WinError& e) {
        EXPECT_EQ(e.GetOsCode(), 9999);
        EXPECT_STREQ(e.what(), "library not loaded");
        EXPECT_STREQ(e.file(), "SharedLibrary");
        EXPECT_EQ(e.line(), 161);
    }
}

TEST(SharedLibrary, MissingLibraryLoadsNothingAndThrowsNothing) {
    SharedLibrary lib(kv::tqm::TqmString("/nonexistent/libnothing.so"));
    EXPECT_FALSE(lib.IsLoaded());
    // The failed load reports itself only through the last error, so nothing before this check may
    // overwrite it.
    EXPECT_EQ(wxos::GetLastError(), 126u);
    EXPECT_STREQ(lib.Path().c_str(), "/nonexistent/libnothing.so");
}

TEST(SharedLibrary, SymbolsOfARealLibrary) {
    SharedLibrary lib(kv::tqm::TqmString("libicuuc.so.72"));
    ASSERT_TRUE(lib.IsLoaded());
    EXPECT_NE(lib.GetSymbol("u_strcasecmp_72", false), nullptr);
    EXPECT_EQ(lib.GetSymbol("no_such_symbol_72", true), nullptr);
    // A loaded library lacking the symbol yields 127, which tells it apart from the 9999 of a
    // library that was never loaded.
    try {
        lib.GetSymbol("no_such_symbol_72", false);
        FAIL() << "nothing thrown";
    } catch (const WinError& e) {
        EXPECT_EQ(e.GetOsCode(), 127);
        EXPECT_STREQ(e.what(), "The specified procedure could not be found");
    }
}

TEST(SharedLibrary, SwapMovesOwnership) {
    SharedLibrary a(kv::tqm::TqmString("libicuuc.so.72"));
    ASSERT_TRUE(a.IsLoaded());
    SharedLibrary b;
    // Since b starts out empty, the swap leaves a with neither library nor path.
    b.Swap(a);
    EXPECT_FALSE(a.IsLoaded());
    EXPECT_TRUE(a.Path().empty());
    EXPECT_TRUE(b.IsLoaded());
    EXPECT_STREQ(b.Path().c_str(), "libicuuc.so.72");
    b.Unload();
    EXPECT_FALSE(b.IsLoaded());
    b.Unload();  // a second unload is harmless
    EXPECT_EQ(b.GetSymbol("u_strcasecmp_72", true), nullptr);
}
