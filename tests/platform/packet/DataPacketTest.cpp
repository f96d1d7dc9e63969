/*
 * Tests the writing and reading of tables as XML data packets. A Table holding one field of each
 * FieldType is filled and compared byte for byte with the expected XML. Decimals and date-times
 * are checked for their padding, and the JSON-string form must equal the XML escaped and quoted.
 * Further cases check the read-back, delta row states, error messages for malformed input, Table
 * editing, and saving and loading files. EveryType and FilledTable build the shared data, so a
 * field's position in EveryType is the column index that the Set and Get calls use.
 */
#include <gtest/gtest.h>

#include "TestEnv.h"
#include "platform/os/JsonText.h"
#include "platform/packet/DataPacket.h"

namespace qor::packet {
namespace {

// The tuple holds name, type, width, decimals and required, as the metadata shows: {"N", Bcd, 15,
// 2} is written as DECIMALS="2" WIDTH="15", and the fifth value true on I4 becomes
// required="true".
Table EveryType() {
  return Table({
      {"S", FieldType::String, 20},
      {"W", FieldType::WideString, 10},
      {"I2", FieldType::SmallInt},
      {"I4", FieldType::Integer, 0, 0, true},
      {"I8", FieldType::LargeInt},
      {"AI", FieldType::AutoInc},
      {"B", FieldType::Boolean},
      {"F", FieldType::Float},
      {"C", FieldType::Currency},
      {"N", FieldType::Bcd, 15, 2},
      {"NF", FieldType::FmtBcd, 18, 4},
      {"D", FieldType::Date},
      {"T", FieldType::Time},
      {"DT", FieldType::DateTime},
      {"TS", FieldType::SqlTimestamp},
      {"M", FieldType::Memo},
      {"WM", FieldType::WideMemo},
      {"BL", FieldType::Blob},
  });
}

// W is declared with width 10 but written with WIDTH="20", so a wide string's width is doubled in
// the metadata. AutoInc and Currency share i4 and r8 with other types and differ only by SUBTYPE,
// and the three long types are all bin.hex.
constexpr const char* kMetadata =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
    "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
    "<FIELD attrname=\"S\" fieldtype=\"string\" WIDTH=\"20\"/>"
    "<FIELD attrname=\"W\" fieldtype=\"string.uni\" WIDTH=\"20\"/>"
    "<FIELD attrname=\"I2\" fieldtype=\"i2\"/>"
    "<FIELD attrname=\"I4\" fieldtype=\"i4\" required=\"true\"/>"
    "<FIELD attrname=\"I8\" fieldtype=\"i8\"/>"
    "<FIELD attrname=\"AI\" fieldtype=\"i4\" SUBTYPE=\"Autoinc\"/>"
    "<FIELD attrname=\"B\" fieldtype=\"boolean\"/>"
    "<FIELD attrname=\"F\" fieldtype=\"r8\"/>"
    "<FIELD attrname=\"C\" fieldtype=\"r8\" SUBTYPE=\"Money\"/>"
    "<FIELD attrname=\"N\" fieldtype=\"fixed\" DECIMALS=\"2\" WIDTH=\"15\"/>"
    "<FIELD attrname=\"NF\" fieldtype=\"fixedFMT\" DECIMALS=\"4\" WIDTH=\"18\"/>"
    "<FIELD attrname=\"D\" fieldtype=\"date\"/>"
    "<FIELD attrname=\"T\" fieldtype=\"time\"/>"
    "<FIELD attrname=\"DT\" fieldtype=\"dateTime\"/>"
    "<FIELD attrname=\"TS\" fieldtype=\"SQLdateTime\"/>"
    "<FIELD attrname=\"M\" fieldtype=\"bin.hex\" SUBTYPE=\"Text\"/>"
    "<FIELD attrname=\"WM\" fieldtype=\"bin.hex\" SUBTYPE=\"WideText\"/>"
    "<FIELD attrname=\"BL\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>"
    "</FIELDS><PARAMS/></METADATA>";

// Row 0 sets every field from values, whose index i is the field index i in EveryType. Row 1 sets
// only I4 because that field is required.
Table FilledTable() {
  Table t = EveryType();
  const DateTime moment{2016, 12, 11, 12, 34, 56, 0};
  std::size_t r = t.Append();
  const Value values[] = {
      std::string("<a>&'b'\"\r\n\t\\ ç"),
      std::string("Ação"),
      std::int64_t{-32768},
      std::int64_t{2147483647},
      std::int64_t{-9223372036854775807LL},
      std::int64_t{7},
      true,
      3.25,
      1234.5678,
      Decimal{-1250, 2},
      Decimal{12345678, 4},
      moment,
      DateTime{1899, 12, 30, 23, 59, 59, 999},
      moment,
      DateTime{2024, 2, 29, 0, 0, 1, 7},
      std::string("Olá"),
      std::string("x"),
      std::string("\x00\xFF", 2),
  };
  // Set is given an index for each field, so values must keep exactly the field order of
  // EveryType.
  for (std::size_t i = 0; i < std::size(values); ++i) t.Set(r, i, values[i]);
  r = t.Append();  // all nulls but the required one
  t.Set(r, 3, std::int64_t{0});
  return t;
}

// The expected text shows the encodings. In S, < > & ' " become entities, while CR, LF, tab and
// backslash become three-digit references such as &#092;. Decimal{-1250, 2} is written as -12.50,
// T keeps only the time with milliseconds run on as 59999, and memo and blob values are base64 of
// their bytes, so 00 FF gives AP8=. Null fields are left out, so the second row has only I4.
TEST(DataPacket, WritesTheExactBytes) {
  const std::string expected = std::string(kMetadata) +
      "<ROWDATA>"
      "<ROW S=\"&lt;a&gt;&amp;&apos;b&apos;&quot;&#013;&#010;&#009;&#092; ç\" W=\"Ação\" I2=\"-32768\" "
      "I4=\"2147483647\" I8=\"-9223372036854775807\" AI=\"7\" B=\"TRUE\" F=\"3.25\" C=\"1234.5678\" "
      "N=\"-12.50\" NF=\"1234.5678\" D=\"20161211\" T=\"23:59:59999\" DT=\"20161211T12:34:56000\" "
      "TS=\"20240229T00:00:01007\" M=\"T2zDoQ==\" WM=\"eA==\" BL=\"AP8=\"/>"
      "<ROW I4=\"0\"/>"
      "</ROWDATA></DATAPACKET>";
  EXPECT_EQ(WriteXml(FilledTable()), expected);
}

// Numbers and moments are written digit by digit; the padding and the point are where it errs.
TEST(DataPacket, WritesDecimalsAndMomentsWithTheirPadding) {
  struct Case {
    Value value;
    const char* written;
  };
  // Each pair is an unscaled value and its scale. Decimal{5, 2} needs the zero before the point
  // padded, giving 0.05. INT64_MIN is the one unscaled value whose magnitude does not fit in
  // int64.
  const Case decimals[] = {
      {Decimal{5, 2}, "0.05"},      {Decimal{-5, 2}, "-0.05"}, {Decimal{0, 2}, "0.00"},
      {Decimal{12, 2}, "0.12"},     {Decimal{123, 2}, "1.23"}, {Decimal{-1000, 3}, "-1.000"},
      {Decimal{42, 0}, "42"},       {Decimal{-7, 0}, "-7"},
      {Decimal{INT64_MIN, 4}, "-922337203685477.5808"},
  };
  for (const auto& c : decimals) {
    // Width 19 with 4 decimals leaves room for INT64_MIN's nineteen digits.
    Table t({{"N", FieldType::Bcd, 19, 4}});
    t.Set(t.Append(), 0, c.value);
    const std::string xml = WriteXml(t);
    EXPECT_NE(xml.find(std::string("<ROW N=\"") + c.written + "\"/>"), std::string::npos) << c.written << "\n" << xml;
  }
  // Year 5 must come out as 0005. Month, day and the time fields pad to two digits, and
  // milliseconds pad to three, so 6 becomes 006.
  const Case moments[] = {
      {DateTime{5, 1, 2, 3, 4, 5, 6}, "00050102T03:04:05006"},
      {DateTime{9999, 12, 31, 23, 59, 59, 999}, "99991231T23:59:59999"},
      {DateTime{2024, 2, 9, 0, 0, 0, 0}, "20240209T00:00:00000"},
  };
  for (const auto& c : moments) {
    Table t({{"DT", FieldType::DateTime}});
    t.Set(t.Append(), 0, c.value);
    const std::string xml = WriteXml(t);
    EXPECT_NE(xml.find(std::string("<ROW DT=\"") + c.written + "\"/>"), std::string::npos) << c.written << "\n" << xml;
  }
}

// The form a remote call answers with: the same packet, quoted as one JSON string in one pass.
TEST(DataPacket, WritesTheJsonStringFormAsTheQuotedXml) {
  Table t = FilledTable();
  // This row has the Inserted state, so with withRowState true the output carries a RowState
  // attribute, and both settings are compared.
  t.Append(RowState::Inserted);
  for (const bool withRowState : {false, true}) {
    const std::string xml = WriteXml(t, withRowState);
    std::string quoted = "\"";
    os::AppendJsonEscaped(xml, quoted);
    quoted += '"';
    std::string json;
    // AppendXml in JsonString form must give the same bytes as WriteXml escaped by
    // AppendJsonEscaped and put between quotes.
    AppendXml(t, withRowState, json, PacketForm::JsonString);
    EXPECT_EQ(json, quoted);
  }
}

TEST(DataPacket, AnEmptyTableHasMetadataAndNoRows) {
  // Even without rows, ROWDATA is written as an empty open and close pair.
  Table t({{"ID", FieldType::Integer}});
  EXPECT_EQ(WriteXml(t),
            "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
            "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS><FIELD attrname=\"ID\" fieldtype=\"i4\"/>"
            "</FIELDS><PARAMS/></METADATA><ROWDATA></ROWDATA></DATAPACKET>");
}

TEST(DataPacket, OtherControlCharactersStayWellFormed) {
  Table t({{"S", FieldType::String, 10}});
  t.Set(t.Append(), 0, std::string("a\x01z"));
  const std::string xml = WriteXml(t);
  // \x01 has no entity, so it goes out as the reference &#001; and must read back as the single
  // byte.
  EXPECT_NE(xml.find("S=\"a&#001;z\""), std::string::npos);
  EXPECT_EQ(std::get<std::string>(ReadXml(xml).Get(0, 0)), "a\x01z");
}

TEST(DataPacket, ReadsBackWhatItWrote) {
  const Table t = FilledTable();
  const Table back = ReadXml(WriteXml(t));
  // Fields compares types, widths and flags as well as names, and row 1 checks that nulls come
  // back as nulls.
  ASSERT_EQ(back.Fields(), t.Fields());
  ASSERT_EQ(back.RowCount(), t.RowCount());
  for (std::size_t r = 0; r < t.RowCount(); ++r)
    for (std::size_t i = 0; i < t.Fields().size(); ++i)
      EXPECT_EQ(back.Get(r, i), t.Get(r, i)) << "row " << r << " field " << t.Fields()[i].name;
}

TEST(DataPacket, ReadsDeltasWithTheirRowStates) {
  // The test maps RowState 1, 8, 2 and 4 to Original, Modified, Deleted and Inserted. Row 2 has no
  // NOME attribute.
  const std::string delta =
      "<?xml version=\"1.0\" standalone=\"yes\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
      "<FIELD attrname=\"ID\" fieldtype=\"i4\"/><FIELD attrname=\"NOME\" fieldtype=\"string\" WIDTH=\"30\"/>"
      "</FIELDS><PARAMS CHANGE_LOG=\"1 0 8 2 0 4\" DATASET_DELTA=\"1\"/></METADATA><ROWDATA>"
      "<ROW RowState=\"1\" ID=\"1\" NOME=\"velho\"/><ROW RowState=\"8\" ID=\"1\" NOME=\"novo\"/>"
      "<ROW RowState=\"2\" ID=\"2\"/><ROW RowState=\"4\" ID=\"3\" NOME=\"São\"/></ROWDATA></DATAPACKET>";
  const Table t = ReadXml(delta);
  ASSERT_EQ(t.RowCount(), 4u);
  const RowState states[] = {RowState::Original, RowState::Modified, RowState::Deleted, RowState::Inserted};
  for (std::size_t r = 0; r < 4; ++r) EXPECT_EQ(t.State(r), states[r]);
  EXPECT_EQ(std::get<std::string>(t.Get(1, 1)), "novo");
  EXPECT_EQ(t.Get(2, 1), Value{});  // absent attribute: null
  EXPECT_EQ(std::get<std::string>(t.Get(3, 1)), "São");
  // Row states survive a round trip only when WriteXml is asked for them, and the plain form drops
  // them.
  EXPECT_EQ(ReadXml(WriteXml(t, true)).State(1), RowState::Modified);
  EXPECT_EQ(WriteXml(t).find("RowState"), std::string::npos);
}

TEST(DataPacket, RejectsMalformedPackets) {
  const std::string head =
      "<?xml version=\"1.0\"?><DATAPACKET Version=\"2.0\"><METADATA><FIELDS>"
      "<FIELD attrname=\"ID\" fieldtype=\"i4\"/><FIELD attrname=\"D\" fieldtype=\"dateTime\"/>"
      "<FIELD attrname=\"B\" fieldtype=\"bin.hex\" SUBTYPE=\"Binary\"/>"
      "</FIELDS><PARAMS/></METADATA><ROWDATA>";
  const std::string tail = "</ROWDATA></DATAPACKET>";
  struct Case {
    std::string xml;
    const char* message;
  } cases[] = {
      {"", "not a data packet"},
      {"<DATAPACKET", "not a data packet"},
      {"<OTHER/>", "no DATAPACKET element"},
      {"<DATAPACKET/>", "no METADATA/FIELDS"},
      {"<DATAPACKET><METADATA><FIELDS><FIELD fieldtype=\"i4\"/></FIELDS></METADATA></DATAPACKET>", "no attrname"},
      {"<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"X\" fieldtype=\"q9\"/></FIELDS></METADATA></DATAPACKET>",
       "unknown fieldtype \"q9\""},
      {"<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"X\" fieldtype=\"string\" WIDTH=\"-3\"/></FIELDS>"
       "</METADATA></DATAPACKET>", "bad WIDTH"},
      {"<DATAPACKET><METADATA><FIELDS><FIELD attrname=\"X\" fieldtype=\"i4\"/><FIELD attrname=\"x\" "
       "fieldtype=\"i4\"/></FIELDS></METADATA></DATAPACKET>", "appears twice"},
      {head + "<ROW ID=\"abc\"/>" + tail, "\"abc\" is not a valid value for field \"ID\""},
      {head + "<ROW ID=\"99999999999\"/>" + tail, "out of range"},
      {head + "<ROW NOPE=\"1\"/>" + tail, "unknown field \"NOPE\""},
      {head + "<ROW D=\"20160231T00:00:00000\"/>" + tail, "not a valid value for field \"D\""},
      {head + "<ROW D=\"20161211T24:00:00000\"/>" + tail, "not a valid value for field \"D\""},
      {head + "<ROW B=\"@@@\"/>" + tail, "not a valid value for field \"B\""},
      {head + "<ROW RowState=\"3\"/>" + tail, "bad RowState"},
      {head + "<X/>" + tail, "unexpected element <X>"},
  };
  // ReadXml must throw PacketError whose message contains the expected text. Returning normally is
  // reported with ADD_FAILURE, and an exception of any other type escapes and fails the test.
  for (const auto& c : cases) {
    try {
      ReadXml(c.xml);
      ADD_FAILURE() << "accepted: " << c.xml;
    } catch (const PacketError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what() << " for " << c.xml;
    }
  }
}

// Width 3 counts characters: "çãõé" has 4 characters in 8 bytes and is cut to "çãõ", which is 6
// bytes.
TEST(Table, CutsTextLocatesAndDeletes) {
  Table t({{"ID", FieldType::Integer}, {"S", FieldType::String, 3}});
  for (int i = 1; i <= 3; ++i) {
    const auto r = t.Append();
    t.Set(r, 0, std::int64_t{i});
    t.Set(r, 1, std::string("çãõé"));
  }
  EXPECT_EQ(std::get<std::string>(t.Get(0, 1)), "çãõ");  // 3 characters, not 3 bytes
  EXPECT_EQ(t.Locate(0, std::int64_t{2}), 1u);
  EXPECT_EQ(t.Locate(0, std::int64_t{9}), std::nullopt);
  // Deleting row 1 shifts the later rows down, so ID 3 is then found at index 1, not 2.
  t.Delete(1);
  EXPECT_EQ(t.RowCount(), 2u);
  EXPECT_EQ(t.Locate(0, std::int64_t{3}), 1u);
  // A string in an Integer field is rejected, and so is 1<<40, which is beyond the 32-bit i4
  // range.
  EXPECT_THROW(t.Set(0, 0, std::string("x")), PacketError);
  EXPECT_THROW(t.Set(0, 0, std::int64_t{1LL << 40}), PacketError);
  // Field looks up names ignoring case, so "s" finds S, and an unknown name throws instead of
  // returning a sentinel.
  EXPECT_EQ(t.Field("s"), 1u);
  EXPECT_THROW(t.Field("nope"), PacketError);
}

TEST(DataPacket, FilesAreReplacedWhole) {
  test::TempDir dir;
  const auto file = dir.Path() / "infos.xml";
  Table t = FilledTable();
  SaveToFile(t, file);
  EXPECT_EQ(LoadFromFile(file).RowCount(), 2u);
  // No infos.xml.tmp may remain beside the file after a save.
  EXPECT_FALSE(std::filesystem::exists(dir.Path() / "infos.xml.tmp"));
  // Saving into a folder that does not exist and loading a missing file both surface as
  // std::runtime_error.
  EXPECT_THROW(SaveToFile(t, dir.Path() / "missing-folder" / "x.xml"), std::runtime_error);
  EXPECT_THROW(LoadFromFile(dir.Path() / "none.xml"), std::runtime_error);
}

}  // namespace
}  // namespace qor::packet
