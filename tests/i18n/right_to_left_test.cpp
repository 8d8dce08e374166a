// Which localisations are laid out right to left: every one whose script
// is written right to left, by ICU's reading of the name.
#include <gtest/gtest.h>

#include <string>

#include "i18n/i18n_manager.h"

namespace zarvek::installer {
namespace {

struct DirectionCase {
  const char* localization;
  bool rightToLeft;
};

const DirectionCase kDirections[] = {
    // Languages written in Arabic or Hebrew script, in the forms a bundle
    // folder takes (BCP 47, POSIX, upper case, with a region).
    {"ar", true},     {"ar-SA", true},  {"ar_EG", true},   {"AR", true},
    {"he", true},     {"he-IL", true},  {"fa", true},      {"fa-IR", true},
    {"ur", true},     {"ur_PK", true},  {"ps", true},      {"yi", true},
    {"ckb", true},    {"sd", true},     {"ug", true},      {"dv", true},
    // The script decides, not the language: Azerbaijani and Punjabi are
    // written both ways.
    {"az-Arab", true}, {"az", false},   {"pa-Arab", true}, {"pa", false},
    {"az-IR", true},
    // The other shipped localisations and names that carry no language.
    {"en", false},    {"de", false},    {"zh-Hans", false}, {"zh-Hant", false},
    {"ja", false},    {"ko", false},    {"ru", false},     {"pt-BR", false},
    {"", false},
};

TEST(RightToLeftTest, FollowsTheScriptOfTheLocalization) {
  for (const DirectionCase& row : kDirections) {
    SCOPED_TRACE(row.localization);
    EXPECT_EQ(IsRightToLeftLocalization(row.localization), row.rightToLeft);
  }
}

}  // namespace
}  // namespace zarvek::installer
