// What the tests that cut a rewrite short share: a text of a case's own, the
// file's folder, and the record kept in the file's attribute or, where the
// case says the file system keeps none, in the file itself.
#pragma once

#include "consonly_record.h"
#include "consonly_support.h"
#include "temp_dir.h"
#include "vowel_texts.h"

#include <gtest/gtest.h>
#include <string>

// Case has text(), which makes the text, and in_file.
template <typename Case> class rewrite_test : public testing::TestWithParam<Case> {
  protected:
    void SetUp() override {
        SKIP_WITHOUT_FAULT_LIBRARY();
        if (!this->GetParam().in_file) {
            SKIP_WITHOUT_RECORDS(dir.path(""));
        }
        text = this->GetParam().text();
        expected = without_vowels(text);
    }

    temp_dir dir;
    std::string text;
    std::string expected;
};
