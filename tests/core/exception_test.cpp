/*
 * Pins the text and numeric code of each exception class and checks that throwing through
 * ThrowException records where it happened. Objects built directly carry no site, so line is 0 and
 * file is null.
 */
#include <gtest/gtest.h>

#include "core/exception.h"

namespace ex = kv::tqm::exception;

TEST(ExceptionFamily, TextsAndCodes) {
    struct Row {
        // A reference, so the virtual calls reach the derived class; the objects must outlive the
        // rows.
        const ex::Exception& e;
        const char* what;
        u32 code;
    };
    ex::Exception base;
    ex::BufferOverflow bo;
    ex::DeserializationError de;
    ex::InvalidLocale il;
    ex::LibraryNotLoaded lnl;
    ex::InvalidArgument ia;
    ex::OutOfRange oor;
    const Row rows[] = {
        {base, "unspecified exception", 0xFFFFFFFFu},
        {bo, "Buffer overflowed.", 0x8ABC7017u},
        {de, "Failed to deserialize.", 0x8ABC7014u},
        {il, "Invalid locale.", 0x8ABC7024u},
        {lnl, "Failed to load library", 0x8ABC7021u},
        {ia, "Invalid argument(s).", 0x8ABC700Fu},
        {oor, "Out of range.", 0x8ABC7007u},
    };
    for (const Row& r : rows) {
        EXPECT_STREQ(r.e.what(), r.what);
        EXPECT_EQ(static_cast<u32>(r.e.GetErrorCode()), r.code) << r.what;
        EXPECT_EQ(r.e.line(), 0);
        EXPECT_EQ(r.e.file(), nullptr);
    }
}

TEST(ExceptionFamily, ThrowRecordsSiteAndIsCaughtAsBase) {
    try {
        ex::ThrowException(ex::OutOfRange(), "abstime", 77);
    } catch (const ex::Exception& e) {
        EXPECT_STREQ(e.file(), "abstime");
        EXPECT_EQ(e.line(), 77);
        EXPECT_STREQ(e.what(), "Out of range.");
        // Catching by reference keeps the derived type, which a throw of a base copy would have
        // lost.
        EXPECT_NE(dynamic_cast<const ex::OutOfRange*>(&e), nullptr);
        return;
    }
    // Reached only if nothing was thrown, as the handler returns.
    FAIL() << "nothing thrown";
}
