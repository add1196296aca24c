// Date and time functions with fixed inputs: parsing, every modifier,
// every strftime conversion, the current time seen once per step, local
// time under a fixed TZ, and the errors.
#include <cstdlib>
#include <ctime>

#include "func_fixture.h"
#include "functions/datetime.h"

namespace {

// 2015-01-20 16:51:25.123 UTC in julian milliseconds; a Tuesday.
constexpr int64_t kNow = 212288532685123;

TEST(DateTime, ParsingAndFormats) {
  FuncEnv env;
  // A zone suffix is subtracted to reach UTC: 16:51:25+02:00 is 14:51:25. Days past the end of a
  // month run on, so February 31 of 2015, with 28 days, is March 3, while February 30 of the leap
  // year 2016 is March 1. A time without a date falls on 2000-01-01. Julian days start at noon,
  // which is why midnight ends in .5.
  run_scalar_table(env, {
      {"date", {"'2015-01-20'"}, "'2015-01-20'"},
      {"datetime", {"'2015-01-20T16:51:25Z'"}, "'2015-01-20 16:51:25'"},
      {"datetime", {"'2015-01-20 16:51:25+02:00'"}, "'2015-01-20 14:51:25'"},
      {"datetime", {"'2015-01-20 12:00 -05:00'"}, "'2015-01-20 17:00:00'"},
      {"datetime", {"'2015-01-20 12:00:00.5z '"}, "'2015-01-20 12:00:00'"},
      {"datetime", {"'2015-01-20TT  12:00'"}, "'2015-01-20 12:00:00'"},
      {"date", {"'2015-02-31'"}, "'2015-03-03'"},  // a day only has to lie in 1..31
      {"datetime", {"'2016-02-30 10:00:01'"}, "'2016-03-01 10:00:01'"},
      {"date", {"'2015-02-31'", "'start of month'"}, "'2015-03-01'"},
      {"date", {"'2015-12-31'"}, "'2015-12-31'"},
      {"julianday", {"'2000-01-01 12:00'"}, "2451545.0"},
      {"julianday", {"'2015-01-20'"}, "2457042.5"},
      {"julianday", {"2457042.5"}, "2457042.5"},
      {"date", {"2457042.5"}, "'2015-01-20'"},
      {"date", {"'2457042.5'"}, "'2015-01-20'"},   // numeric text is a julian day
      {"datetime", {"'12:00'"}, "'2000-01-01 12:00:00'"},
      {"time", {"'12:34:56.789'"}, "'12:34:56'"},
      {"datetime", {"'-4713-11-24 12:00:00'"}, "'-4713-11-24 12:00:00'"},
      {"julianday", {"'-4713-11-24 12:00:00'"}, "0.0"},
      // Failures give NULL.
      {"date", {"'2015-13-01'"}, "NULL"},
      {"date", {"'2015-1-01'"}, "NULL"},
      {"date", {"'2015-01-00'"}, "NULL"},
      {"time", {"'25:00'"}, "NULL"},
      {"time", {"'12:60'"}, "NULL"},
      {"time", {"'12:00:60'"}, "NULL"},
      {"time", {"'12:00.'"}, "NULL"},
      {"datetime", {"'2015-01-20 12:00 junk'"}, "NULL"},
      {"datetime", {"'2015-01-20 12:00+15:00'"}, "NULL"},  // zone hours run to 14
      {"datetime", {"'2015-01-20 12:00+0200'"}, "NULL"},
      {"date", {"'yesterday'"}, "NULL"},
      {"date", {"NULL"}, "NULL"},
      {"date", {"x'00'"}, "NULL"},
      {"date", {"1e300"}, "NULL"},                        // no such julian day
      {"date", {"1e11"}, "NULL"},
  });
}

TEST(DateTime, Modifiers) {
  FuncEnv env;
  // One literal shared by the longer cases, with its own quotes because load_literal needs them to
  // see text.
  const std::string t = "'2015-01-20 16:51:25'";
  // Modifiers apply from left to right. Whole months and years move the calendar fields and then
  // let the day run on, so January 31 plus a month is March 3. Fractions count as days: half a
  // month is 15 days (January 20 to February 4), half a year 182.5 days. weekday moves forward, by
  // zero days if the date already matches. In the pair on modifier length the x is character 30
  // and unread, then character 29 and rejected.
  run_scalar_table(env, {
      {"datetime", {"0", "'unixepoch'"}, "'1970-01-01 00:00:00'"},
      {"datetime", {"'0'", "'unixepoch'"}, "'1970-01-01 00:00:00'"},
      {"datetime", {"1421772685", "'unixepoch'"}, "'2015-01-20 16:51:25'"},
      {"datetime", {"1.5", "'UnixEpoch'"}, "'1970-01-01 00:00:01'"},
      {"datetime", {"'2015-01-20'", "'unixepoch'"}, "NULL"},
      {"date", {"'2015-01-31'", "'+1 month'"}, "'2015-03-03'"},
      {"date", {"'2015-01-20'", "'-13 months'"}, "'2013-12-20'"},
      {"date", {"'2015-01-20'", "'+0.5 months'"}, "'2015-02-04'"},
      {"date", {"'2015-01-20'", "'+1 year'"}, "'2016-01-20'"},
      {"date", {"'2016-02-29'", "'+1 year'"}, "'2017-03-01'"},
      {"datetime", {"'2015-01-20'", "'+1.5 years'"}, "'2016-07-20 12:00:00'"},
      {"datetime", {t, "'+1 day'", "'-2 hours'", "'+30 minutes'", "'+15 seconds'"},
       "'2015-01-21 15:21:40'"},
      {"time", {"'12:00'", "'+1.5 hours'"}, "'13:30:00'"},
      {"time", {"'12:00'", "'-0.0005 seconds'"}, "'11:59:59'"},  // rounded away from zero
      {"datetime", {"'2015-01-20 12:00'", "'+01:30'"}, "'2015-01-20 13:30:00'"},
      {"datetime", {"'2015-01-20 12:00'", "'-00:30:15'"}, "'2015-01-20 11:29:45'"},
      {"datetime", {"'2015-01-20 12:00'", "'+24:00'"}, "'2015-01-21 12:00:00'"},
      {"datetime", {"'2015-01-20 12:00'", "'+1:30'"}, "NULL"},
      {"date", {"'2015-03-15'", "'start of month'"}, "'2015-03-01'"},
      {"datetime", {t, "'start of year'"}, "'2015-01-01 00:00:00'"},
      {"datetime", {t, "'start of day'"}, "'2015-01-20 00:00:00'"},
      {"datetime", {t, "'START OF DAY'"}, "'2015-01-20 00:00:00'"},
      {"date", {t, "'start of week'"}, "NULL"},
      {"date", {"'2015-03-15'", "'weekday 0'"}, "'2015-03-15'"},  // already Sunday
      {"date", {"'2015-03-15'", "'weekday 1'"}, "'2015-03-16'"},
      {"date", {"'2015-03-14'", "'weekday 0'"}, "'2015-03-15'"},
      {"datetime", {"'2015-03-14 10:00'", "'weekday 6'"}, "'2015-03-14 10:00:00'"},
      {"date", {"'2015-03-14'", "'weekday 7'"}, "NULL"},
      {"date", {"'2015-03-14'", "'weekday 1.5'"}, "NULL"},
      // Only the first 29 characters of a modifier are read.
      {"date", {"'2015-03-14'", "'weekday 000000000000000000003x'"}, "'2015-03-18'"},
      {"date", {"'2015-03-14'", "'weekday 00000000000000000003x'"}, "NULL"},
      {"date", {"'2015-01-20'", "'+5'"}, "NULL"},
      {"date", {"'2015-01-20'", "'+5 fortnights'"}, "NULL"},
      {"date", {"'2015-01-20'", "'+5 d'"}, "NULL"},
      {"date", {"'2015-01-20'", "'+x days'"}, "NULL"},
      {"date", {"'2015-01-20'", "'bogus'"}, "NULL"},
      {"date", {"'2015-01-20'", "NULL"}, "NULL"},
      // Far outside the calendar the library keeps: NULL, not overflow.
      {"date", {"'2015-01-20'", "'+1e300 years'"}, "NULL"},
      {"date", {"'2015-01-20'", "'+2000000000 years'"}, "NULL"},
      {"date", {"'2015-01-20'", "'+2000000000 months'"}, "NULL"},
      {"date", {"'2015-01-20'", "'+1e17 days'"}, "NULL"},
      {"date", {"'2015-01-20'", "'+1000000 years'"}, "'1002015-01-20'"},
      {"date", {"'2015-01-20'", "'+30000000 years'", "'start of year'"}, "'30002015-01-01'"},
  });
}

TEST(DateTime, StrftimeConversions) {
  FuncEnv env;
  const std::string t = "'2015-01-20 16:51:25'";
  // %W counts weeks from the first Monday, with the days before it in week 0. In 2015 that Monday
  // is January 5, so the 20th is in week 03. %f stops at 59.999 and does not round 59.9999 up to
  // 60. An unknown conversion or a lone % at the end makes the whole result NULL, but an empty
  // format gives empty text.
  run_scalar_table(env, {
      {"strftime", {"'%d %H %m %M %S %Y %w %W %j %%'", t}, "'20 16 01 51 25 2015 2 03 020 %'"},
      {"strftime", {"'%s'", t}, "'1421772685'"},
      {"strftime", {"'%J'", t}, "'2457043.202372685'"},
      {"strftime", {"'%f'", "'12:34:56.789'"}, "'56.789'"},
      {"strftime", {"'%f'", "'12:00:59.9999'"}, "'59.999'"},
      {"strftime", {"'%j'", "'2015-12-31'"}, "'365'"},
      {"strftime", {"'%j'", "'2016-12-31'"}, "'366'"},
      {"strftime", {"'%W'", "'2015-01-01'"}, "'00'"},  // a Thursday: week 0
      {"strftime", {"'%W'", "'2015-01-05'"}, "'01'"},  // the first Monday
      {"strftime", {"'%w'", "'2015-03-15'"}, "'0'"},
      {"strftime", {"'at %H:%M on %Y-%m-%d'", t}, "'at 16:51 on 2015-01-20'"},
      {"strftime", {"''", t}, "''"},
      {"strftime", {"'%Q'", t}, "NULL"},
      {"strftime", {"'abc%'", t}, "NULL"},
      {"strftime", {"'%Y'", "NULL"}, "NULL"},
      {"strftime", {"NULL", t}, "NULL"},
      {"strftime", {}, "NULL"},
      {"strftime", {"'%Y'", t, "'+1 year'"}, "'2016'"},
  });
}

TEST(DateTime, StrftimeTooBig) {
  FuncEnv env;
  // Chosen to lie between the two cases below: too small for the 53 bytes reckoned for %J, enough
  // for a plain date.
  env.conn->limits[LIMIT_LENGTH] = 30;
  // The size is judged from the format: 1 + 2 + 50 bytes for one %J.
  Outcome o = call_scalar(env, "strftime", {"'%J'", "'2015-01-20'"});
  // Refused although the day itself, 2457042.5, is far shorter than 30 characters.
  EXPECT_EQ(o.code, VEXLOR_TOO_BIG);
  EXPECT_EQ(o.text, "error: string or blob too big");
  // The same connection and limit accept a format whose reckoned size fits, so it is the estimate
  // for %J that fails above.
  EXPECT_EQ(sql(env, "strftime", {"'%Y-%m-%d'", "'2015-01-20'"}), "'2015-01-20'");
}

TEST(DateTime, CurrentTimeFromTheStatement) {
  FuncEnv env;
  // A nonzero time on the statement counts as already read, so the clock is not asked and the
  // results can be fixed.
  env.stmt->current_time = kNow;
  // 'now' in any case, a missing time argument and the current_* functions must all read the same
  // cached instant. %f shows that its milliseconds are kept.
  run_scalar_table(env, {
      {"datetime", {"'now'"}, "'2015-01-20 16:51:25'"},
      {"datetime", {"'NOW'"}, "'2015-01-20 16:51:25'"},
      {"datetime", {}, "'2015-01-20 16:51:25'"},
      {"date", {"'now'", "'start of month'"}, "'2015-01-01'"},
      {"strftime", {"'%f'", "'now'"}, "'25.123'"},
      {"strftime", {"'%Y'"}, "'2015'"},
      {"current_date", {}, "'2015-01-20'"},
      {"current_time", {}, "'16:51:25'"},
      {"current_timestamp", {}, "'2015-01-20 16:51:25'"},
  });
}

// The first use of the current time in a step asks the vfs and caches
// the answer on the statement; later uses in the step see that instant.
TEST(DateTime, OneInstantPerStep) {
  FuncEnv env;
  // Zero marks the time as not yet read, which makes the next call ask for it.
  env.stmt->current_time = 0;
  std::string first = sql(env, "julianday", {"'now'"});
  // Without a valid first answer the comparisons below would mean nothing, so the test stops here.
  ASSERT_NE(first, "NULL");
  // Taken after the first call, because that call is what fills it in.
  int64_t cached = env.stmt->current_time;
  EXPECT_GT(cached, 0);
  // Here the time argument is left out, which must give the same instant as 'now'. A fresh reading
  // of the clock would differ by some milliseconds and show up in the digits.
  for (int i = 0; i < 3; i++) EXPECT_EQ(sql(env, "julianday", {}), first);
  EXPECT_EQ(env.stmt->current_time, cached);
  char want[40];
  // Uses the format that render uses for reals, so the two texts can be compared exactly. The
  // cached value is in milliseconds, and the division turns it into days.
  fmt_buffer(sizeof want, want, "%!.15g", static_cast<double>(cached) / kMsPerDay);
  EXPECT_EQ(first, want);
}

// Sets TZ for the life of the guard and restores it.
struct TimeZone {
  std::string saved;
  // Tells an unset TZ from an empty one, which saved alone could not do.
  bool had;
  // TZ belongs to the whole process, so two guards must not overlap in different threads. Nested
  // guards undo themselves in reverse order.
  explicit TimeZone(const char* tz) {
    const char* old = std::getenv("TZ");
    had = old != nullptr;
    // Copied now, because the pointer from getenv may no longer be valid once setenv has changed
    // the variable.
    if (had) saved = old;
    setenv("TZ", tz, 1);
    // The C library may hold on to the zone it read earlier. tzset makes it read TZ again.
    tzset();
  }
  ~TimeZone() {
    if (had) {
      setenv("TZ", saved.c_str(), 1);
    } else {
      // Setting TZ to empty text would not restore the old state, since the C library treats an
      // empty TZ differently from a missing one.
      unsetenv("TZ");
    }
    tzset();
  }
};

TEST(DateTime, LocaltimeAndUtc) {
  FuncEnv env;
  {
    // In a POSIX TZ string the sign is the hours to add to local time to get UTC, so -3 lies east.
    // 'localtime' turns 12:00 into 15:00, and 'utc' takes 12:00 as local and gives 09:00. The
    // inner block ends the guard before the next zone is set.
    TimeZone tz("XST-3");  // three hours east of UTC, no daylight saving
    run_scalar_table(env, {
        {"datetime", {"'2015-01-20 12:00'", "'localtime'"}, "'2015-01-20 15:00:00'"},
        {"datetime", {"'2015-01-20 12:00'", "'utc'"}, "'2015-01-20 09:00:00'"},
        {"datetime", {"'2015-01-20 12:00'", "'localtime'", "'utc'"}, "'2015-01-20 12:00:00'"},
        {"datetime", {"'2015-01-20 23:30'", "'localtime'"}, "'2015-01-21 02:30:00'"},
        {"datetime", {"1421772685", "'unixepoch'", "'localtime'"}, "'2015-01-20 19:51:25'"},
    });
  }
  {
    // Five hours behind UTC, and four from the second Sunday in March to the first Sunday in
    // November. So 12:00 becomes 07:00 in January and 08:00 in July. July 2050 still gives 07:00,
    // because the offset borrowed from January 2000 is the winter one.
    TimeZone tz("EST5EDT,M3.2.0,M11.1.0");
    run_scalar_table(env, {
        {"datetime", {"'2015-01-20 12:00'", "'localtime'"}, "'2015-01-20 07:00:00'"},
        {"datetime", {"'2015-07-01 12:00'", "'localtime'"}, "'2015-07-01 08:00:00'"},
        {"datetime", {"'2015-07-01 08:00'", "'utc'"}, "'2015-07-01 12:00:00'"},
        // Outside 1971..2037 the offset of 2000-01-01 is used.
        {"datetime", {"'2050-07-01 12:00'", "'localtime'"}, "'2050-07-01 07:00:00'"},
        {"datetime", {"'1960-07-01 12:00'", "'localtime'"}, "'1960-07-01 07:00:00'"},
    });
  }
}

// Stands in for the local time conversion and reports failure without filling the struct.
bool no_localtime(int64_t, struct tm*) { return false; }

TEST(DateTime, LocalTimeUnavailable) {
  FuncEnv env;
  // The replacement is global to the process, so both calls are made and it is taken out again
  // before anything is checked.
  date_set_localtime_for_test(no_localtime);
  Outcome o = call_scalar(env, "datetime", {"'2015-01-20'", "'localtime'"});
  // 'utc' needs local time as well, since it has to find the offset it removes. It must therefore
  // fail in the same way.
  Outcome u = call_scalar(env, "date", {"'2015-01-20'", "'utc'"});
  date_set_localtime_for_test(nullptr);
  EXPECT_EQ(o.code, VEXLOR_ERROR);
  EXPECT_EQ(o.text, "error: local time unavailable");
  EXPECT_EQ(u.text, "error: local time unavailable");
}

TEST(DateTime, RegistryEntries) {
  FuncEnv env;
  for (const char* name : {"julianday", "date", "time", "datetime", "strftime"}) {
    // Five is just some count above zero: these functions are registered with -1, which accepts
    // any number of arguments.
    FunctionDef* def = find_function(env, name, 5);
    // Guards the two dereferences below; a missing name ends the test and is shown in the message.
    ASSERT_NE(def, nullptr) << name;
    EXPECT_EQ(def->arg_count, -1) << name;
    EXPECT_TRUE(def->flags & FN_CONSTANT) << name;
  }
  for (const char* name : {"current_time", "current_date", "current_timestamp"}) {
    EXPECT_NE(find_function(env, name, 0), nullptr) << name;
    // These take no arguments at all, so a lookup with one must find nothing and not fall back to
    // the entry for zero.
    EXPECT_EQ(find_function(env, name, 1), nullptr) << name;
  }
}

}  // namespace
