/*
 * Exercises FlagSet from argument parsing through error text, help, option visiting and the
 * default listing. The parsing tests run on TestSet, whose output callback and usage callback
 * append to one string, so both the text and its order can be compared exactly. Each case builds a
 * new set, because parsing writes into the set's own fields and would otherwise leak into the next
 * case. The listing tests register options on a bare FlagSet instead, since they depend on
 * particular defaults or on the built-in usage.
 */
#include "flag/flag_set.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvelo {
namespace {

// A small option set like the program's: a text, a boolean, an integer, a
// duration and a repeatable option.
struct TestSet {
  std::string out;
  std::string s;
  bool b = false;
  int64_t n = 0;
  base::Duration d{0};
  ListFlag list;
  // The callback captures this, and the constructor hands out pointers to the fields, so a TestSet
  // must stay where it was built. Being declared last, fs is destroyed before the fields it points
  // to.
  FlagSet fs{"test", [this](std::string_view t) { out += t; }};

  TestSet() {
    fs.StringVar(&s, "s", "", "a text");
    fs.BoolVar(&b, "b", false, "a boolean");
    fs.Int64Var(&n, "n", 0, "a number");
    fs.DurationVar(&d, "d", 0 * base::kSecond, "a duration");
    fs.Var(&list, "list", "repeatable");
    // A fixed marker stands in for the real listing, so tests can see when usage is printed
    // without depending on its wording.
    fs.SetUsage([this] { out += "<usage>\n"; });
  }
  // Keeps the order in which Visit reports the options, which the visiting test relies on.
  std::vector<std::string> set() {
    std::vector<std::string> names;
    fs.Visit([&](FlagSet::Flag& f) { names.push_back(f.name); });
    return names;
  }
};

TEST(FlagSetTest, Grammar) {
  struct Case {
    std::vector<std::string> args;
    std::string s;
    bool b;
    int64_t n;
    std::vector<std::string> rest;
  };
  // Each row gives the arguments, the expected s, b and n, and the arguments left over. Only the
  // first "=" splits name from value, so "-s=x=y" stores "x=y". A "--" ends the options and is
  // dropped, while a lone "-" ends them and stays in the rest.
  const std::vector<Case> cases = {
      {{}, "", false, 0, {}},
      {{"-s", "x"}, "x", false, 0, {}},
      {{"--s", "x"}, "x", false, 0, {}},
      {{"-s=x=y"}, "x=y", false, 0, {}},
      {{"--s="}, "", false, 0, {}},
      {{"-s", "-n"}, "-n", false, 0, {}},  // the next argument is the value, dash or not
      {{"-s", ""}, "", false, 0, {}},
      {{"-b"}, "", true, 0, {}},
      {{"--b=false"}, "", false, 0, {}},
      {{"-b=0", "-n", "7"}, "", false, 7, {}},
      {{"-b", "false", "-n", "7"}, "", true, 0, {"false", "-n", "7"}},  // booleans take no
                                                                        // separate value
      {{"-n", "1", "-n", "0x10"}, "", false, 16, {}},                   // the last one wins
      {{"-n=3", "word", "-b"}, "", false, 3, {"word", "-b"}},
      {{"-n=3", "-", "-b"}, "", false, 3, {"-", "-b"}},
      {{"-n=3", "--", "-b"}, "", false, 3, {"-b"}},
      {{"--", "--"}, "", false, 0, {"--"}},
  };
  for (const auto& c : cases) {
    TestSet t;
    base::Error err = t.fs.Parse(c.args);
    ASSERT_TRUE(err.ok()) << err.Text();
    EXPECT_EQ(t.s, c.s);
    EXPECT_EQ(t.b, c.b);
    EXPECT_EQ(t.n, c.n);
    EXPECT_EQ(t.fs.Args(), c.rest);
    // A successful parse must print nothing, neither a message nor the usage.
    EXPECT_EQ(t.out, "");
  }
}

TEST(FlagSetTest, Messages) {
  // Unknown names are reported with one dash however many were typed, so "--nosuch=1" gives
  // "-nosuch", while a syntax error repeats the argument as written. Names are case-sensitive, and
  // control characters in a bad value appear escaped.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"-nosuch"}, "flag provided but not defined: -nosuch"},
      {{"--nosuch=1"}, "flag provided but not defined: -nosuch"},
      {{"-S", "x"}, "flag provided but not defined: -S"},
      {{"---s"}, "bad flag syntax: ---s"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"-s"}, "flag needs an argument: -s"},
      {{"-n", "1", "--d"}, "flag needs an argument: -d"},
      {{"-b=maybe"}, "invalid boolean value \"maybe\" for -b: parse error"},
      {{"-b="}, "invalid boolean value \"\" for -b: parse error"},
      {{"-n", "abc"}, "invalid value \"abc\" for flag -n: parse error"},
      {{"-n=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -n: value out of range"},
      {{"-d", "30"}, "invalid value \"30\" for flag -d: parse error"},
      {{"-n", "\t1\n"}, "invalid value \"\\t1\\n\" for flag -n: parse error"},
      {{"-nosuch", "-alsonot"}, "flag provided but not defined: -nosuch"},  // first one only
  };
  for (const auto& [args, msg] : cases) {
    TestSet t;
    base::Error err = t.fs.Parse(args);
    ASSERT_FALSE(err.ok()) << args[0];
    EXPECT_EQ(err.Text(), msg);
    EXPECT_EQ(t.out, msg + "\n<usage>\n");  // message, then the usage
  }
}

TEST(FlagSetTest, Help) {
  // The first element names its type because bare inner braces give the compiler nothing to deduce
  // the list's element type from. In the last row help is met before "-nosuch", so the unknown
  // option is not reported.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"},
                                        {"-help"},
                                        {"--h"},
                                        {"--help"},
                                        {"-help=x"},
                                        {"-n", "5", "--help", "-nosuch"}}) {
    TestSet t;
    base::Error err = t.fs.Parse(args);
    EXPECT_TRUE(base::Is(err, kErrHelp)) << args[0];
    EXPECT_EQ(err.Text(), "flag: help requested");
    // Unlike other parse errors, a help request prints the usage alone, without its own error
    // text.
    EXPECT_EQ(t.out, "<usage>\n");
  }
  // A registered option named h or help is an ordinary option.
  std::string out;
  bool h = false;
  FlagSet fs("x", [&](std::string_view t) { out += t; });
  fs.BoolVar(&h, "h", false, "");
  EXPECT_TRUE(fs.Parse({"-h"}).ok());
  EXPECT_TRUE(h);
}

TEST(FlagSetTest, VisitSeesOptionsThatOccurred) {
  TestSet t;
  // An option counts as seen because it occurred, not because its value changed: "-s" with an
  // empty text and "-n=0" both equal their defaults. The list option occurs twice but is reported
  // once.
  ASSERT_TRUE(t.fs.Parse({"-s", "", "--list", "a", "-n=0", "--list", "b,c"}).ok());
  EXPECT_EQ(t.set(), (std::vector<std::string>{"list", "n", "s"}));  // byte order
  EXPECT_EQ(t.list.items(), (std::vector<std::string>{"a", "b,c"}));
  EXPECT_EQ(t.list.String(), "a,b,c");

  TestSet failed;
  // The first "-n" stores 1 and the second fails, so the parse reports an error but n keeps both
  // its value and its place among the visited options.
  EXPECT_FALSE(failed.fs.Parse({"-n", "1", "-n", "x"}).ok());
  EXPECT_EQ(failed.set(), (std::vector<std::string>{"n"}));
  EXPECT_EQ(failed.n, 1);
}

TEST(FlagSetTest, PrintDefaults) {
  std::string out;
  FlagSet fs("x", [&](std::string_view t) { out += t; });
  std::string s1, s2;
  // These have no initial values, so the defaults in the expected text can come only from the
  // registrations below.
  bool b1, b2;
  int64_t i1, i2;
  double f1;
  base::Duration d1, d2;
  ListFlag l;
  fs.StringVar(&s1, "zeta", "", "no default shown");
  fs.StringVar(&s2, "alpha", ":8080", "quoted \"default\"");
  fs.BoolVar(&b1, "v", false, "one letter");
  fs.BoolVar(&b2, "on", true, "true default");
  fs.Int64Var(&i1, "count", 0, "zero");
  fs.Int64Var(&i2, "burst", 600, "line one\nline two");
  fs.Float64Var(&f1, "rate", 20, "float");
  fs.DurationVar(&d1, "wait", 30 * base::kSecond, "duration");
  fs.DurationVar(&d2, "zero-wait", base::Duration(0), "zero duration");
  fs.Var(&l, "list", "repeatable");
  fs.PrintDefaults();
  // Options are sorted by name whatever their registration order. A default is shown only when it
  // differs from the type's zero text, so 600 appears for burst but nothing for count. Only the
  // one-letter boolean has its description on the same line, and each further line of a
  // description is indented too.
  EXPECT_EQ(out,
            "  -alpha string\n"
            "    \tquoted \"default\" (default \":8080\")\n"
            "  -burst int\n"
            "    \tline one\n"
            "    \tline two (default 600)\n"
            "  -count int\n"
            "    \tzero\n"
            "  -list value\n"
            "    \trepeatable\n"
            "  -on\n"
            "    \ttrue default (default true)\n"
            "  -rate float\n"
            "    \tfloat (default 20)\n"
            "  -v\tone letter\n"
            "  -wait duration\n"
            "    \tduration (default 30s)\n"
            "  -zero-wait duration\n"
            "    \tzero duration\n"
            "  -zeta string\n"
            "    \tno default shown\n");
}

TEST(FlagSetTest, DefaultUsage) {
  std::string out;
  FlagSet fs("prog", [&](std::string_view t) { out += t; });
  int64_t n;
  fs.Int64Var(&n, "n", 1, "number");
  // With no usage callback set, the failed parse prints its message, then the built-in heading and
  // the listing.
  EXPECT_FALSE(fs.Parse({"-x"}).ok());
  EXPECT_EQ(out,
            "flag provided but not defined: -x\n"
            "Usage of prog:\n"
            "  -n int\n"
            "    \tnumber (default 1)\n");
}

}  // namespace
}  // namespace tarvelo
