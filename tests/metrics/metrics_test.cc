// The metrics registry as a multiplex runner and a single channel use it: series and
// labels (promtool reads the exposition where it is installed), the bit rate over the last
// second, the PCR and table steps a TSMeter measures on packets made here, and what must not
// leak or break: passwords in input URLs, label values with quotes, names that are not UTF-8.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "metrics.h"
#include "support/shell.h"
#include "ts_meter.h"
#include "ts_reader.h"

namespace {

using palvex_host::Registry;
using palvex_host::ServiceInfo;
using palvex_host::ServiceMetrics;
using palvex_host::Table;

bool Has(const std::string& text, const std::string& line) { return text.find("\n" + line + "\n") != std::string::npos; }

TEST(MetricsTest, URLsShownWithoutCredentials) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"/srv/clips/news.ts", "/srv/clips/news.ts"},
      {"udp://239.1.1.1:5000?localaddr=10.0.0.1", "udp://239.1.1.1:5000"},
      {"srt://host:9000?passphrase=hunter2hunter2", "srt://host:9000"},
      {"http://user:pa%40ss@cdn.example/live/a@b.m3u8", "http://cdn.example/live/a@b.m3u8"},
      {"rtmp://u:p@host/app", "rtmp://host/app"},
      {"udp://@:5000", "udp://@:5000"},
      {"udp://@239.1.1.1:5000?fifo_size=100000", "udp://@239.1.1.1:5000"},
  };
  for (const auto& c : cases) EXPECT_EQ(palvex_host::ShownURL(c.url), c.shown) << c.url;
}

TEST(MetricsTest, AMultiplexOfTwoServices) {
  Registry registry(Registry::Scope::kMultiplex);
  ServiceMetrics* a = registry.AddService({1, "News \"24\"\nHD \\ 1", "P", "udp://239.1.1.1:5000?pkt_size=1316"});
  ServiceMetrics* b = registry.AddService({2, std::string("Caf\xE9", 4), "P", "in.ts"});  // Latin-1, not UTF-8
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(registry.AddService({2, "again", "", ""}), nullptr);
  // One second of 1000 packets for a, none for b: 1000 x 188 x 8 bit/s.
  registry.Sample(0);
  a->AddPackets(500);
  registry.Sample(500000000);
  a->AddPackets(500);
  registry.Sample(1000000000);
  EXPECT_EQ(a->bitrate(), 1504000);
  EXPECT_EQ(b->bitrate(), 0);
  registry.output().AddPackets(3000, 2000);
  a->SetInputUp(true, 1796680000000000000);
  a->SetInputUp(false, 1796680001000000000);
  a->SetInputUp(true, 1796680002500000000);
  b->AddCue();
  registry.AddFailedSplice(2);
  registry.AddFailedSplice(9);  // no such service: nothing
  registry.SetVersion("1.2.3");
  registry.SetMuxRate(20000000);
  registry.NoteReload(false, 1796680001000000000);
  registry.NoteReload(true, 1796680003000000000);
  a->SetInput(5000, 2);
  const std::string text = "\n" + registry.Prometheus();
  EXPECT_TRUE(Has(text, R"(palvex_service_info{service="1",name="News \"24\"\nHD \\ 1",provider="P",input="udp://239.1.1.1:5000"} 1)"))
      << text;
  for (const char* line :
       {"palvex_null_packets_total 2000", "palvex_output_packets_total 3000", "palvex_output_bytes_total 564000",
        R"(palvex_packets_total{service="1"} 1000)", R"(palvex_bytes_total{service="1"} 188000)",
        R"(palvex_input_losses_total{service="1"} 1)", R"(palvex_input_since_timestamp_seconds{service="1"} 1796680002.5)",
        R"(palvex_cues_sent_total{service="2"} 1)", R"(palvex_splices_failed_total{service="2"} 1)",
        R"(palvex_build_info{version="1.2.3"} 1)", "palvex_muxrate_bytes_per_second 2500000",
        R"(palvex_reloads_total{result="failed"} 1)", "palvex_reload_success 1", "palvex_reload_timestamp_seconds 1796680003",
        R"(palvex_input_bytes_total{service="1"} 5000)", R"(palvex_input_corrupt_packets_total{service="1"} 2)"})
    EXPECT_TRUE(Has(text, line)) << line;
  for (const char* series : {"process_cpu_seconds_total ", "process_resident_memory_bytes ", "process_open_fds ",
                             "process_start_time_seconds "})
    EXPECT_NE(text.find("\n" + std::string(series)), std::string::npos) << series;
  const std::string path = testing::TempDir() + "/palvex-metrics.txt";
  std::ofstream(path) << registry.Prometheus();
  if (palvex_test::HaveTool("promtool")) {
    int status = 0;
    EXPECT_EQ(palvex_test::Shell("promtool check metrics < " + path + " 2>&1", &status), "");
    EXPECT_EQ(status, 0);
  }
  std::remove(path.c_str());

  const nlohmann::json j = nlohmann::json::parse(registry.StatusJSON(0));
  EXPECT_TRUE(j["muxrate_bps"].is_null());
  ASSERT_EQ(j["services"].size(), 2u);
  EXPECT_EQ(j["services"][0]["input"]["since"], "2026-12-07T21:46:42Z");
  EXPECT_EQ(j["services"][1]["name"], "Caf\xEF\xBF\xBD");  // U+FFFD in place of the byte
  EXPECT_TRUE(j["services"][1]["input"]["since"].is_null()) << "an input never seen up";
  // A renamed service (a reloaded plan) is shown under its new name.
  EXPECT_TRUE(registry.UpdateService({2, "Cafe 2", "Q", "in2.ts"}));
  EXPECT_FALSE(registry.UpdateService({3, "none", "", ""}));
  EXPECT_TRUE(Has("\n" + registry.Prometheus(), R"(palvex_service_info{service="2",name="Cafe 2",provider="Q",input="in2.ts"} 1)"));

  EXPECT_TRUE(registry.RemoveService(1));
  EXPECT_FALSE(registry.RemoveService(1));
  EXPECT_FALSE(registry.HasService(1));
  EXPECT_EQ(registry.Prometheus().find("service=\"1\""), std::string::npos);
}

// A packet of PID with a PCR (and payload_unit_start_indicator when start); a table_id
// behind the pointer_field when tableId >= 0.
std::vector<uint8_t> Packet(int pid, int64_t pcr, bool start, int tableId = -1) {
  std::vector<uint8_t> p(188, 0xFF);
  palvex_host::MakePCRPacket(pid, 0, pcr >= 0 ? pcr : 0, p.data());
  if (pcr < 0) p[3] = 0x10, p[4] = 0;  // payload only, no adaptation field
  if (start) p[1] |= 0x40;
  if (tableId >= 0) p[5] = static_cast<uint8_t>(tableId);
  return p;
}

constexpr int64_t kMs = palvex_host::kPCRHz / 1000;

// Steps into the histogram and the maximum of the last 10 s: an incident stays counted,
// but the gauge falls again once it is 10 s past.
TEST(MetricsTest, IntervalStatsWindowAndHistogram) {
  palvex_host::IntervalStats pcr(palvex_host::IntervalStats::Kind::kPCR, palvex_host::kPCRRepeatTicks);
  const int64_t s = 1000000000;
  pcr.Note(50 * kMs, 100 * s);  // late
  pcr.Note(20 * kMs, 105 * s);
  pcr.Note(40 * kMs, 105 * s);  // at the limit: on time
  pcr.Note(-1, 106 * s);        // a step back: no spacing
  const struct {
    int64_t atNs;
    int64_t maxMs;
  } windows[] = {{100 * s, 50}, {109 * s + s / 2, 50}, {110 * s, 40}, {114 * s, 40}, {115 * s, 0}, {300 * s, 0}};
  for (const auto& w : windows) EXPECT_EQ(pcr.RecentMaxTicks(w.atNs), w.maxMs * kMs) << w.atNs;
  EXPECT_EQ(pcr.total(), 3u);
  EXPECT_EQ(pcr.late(), 1u);
  EXPECT_EQ(pcr.sumTicks(), 110 * kMs);
  // Bounds 10, 20, 30, 35, 40, 50 ms ...: cumulative counts.
  const uint64_t counts[] = {0, 1, 1, 1, 2, 3};
  for (size_t i = 0; i < 6; ++i) EXPECT_EQ(pcr.count(i), counts[i]) << pcr.bound(i);
}

// Departing packets of a multiplex of two services, routed by PID: each service's PCR and
// PMT steps and packets, the output's PAT, SDT, NIT and TDT (no service label), the
// nulls. Times are the departures, not the PCR values of another service.
TEST(MetricsTest, TSMeterRoutesAMultiplexByPid) {
  Registry registry(Registry::Scope::kMultiplex);
  ServiceMetrics* a = registry.AddService({101, "A", "p", "udp://@:1"});
  ServiceMetrics* b = registry.AddService({102, "B", "p", "udp://@:2"});
  palvex_host::TSMeter meter(&registry.output());
  meter.AddService(a, 0x100, 0x101, 0x11F);
  meter.AddService(b, 0x120, 0x121, 0x13F);
  struct Step {
    int pid;
    int64_t pcr;  // -1: none
    bool start;
    int tableId;
    int64_t ms;  // departure
  } steps[] = {
      {0x0000, -1, true, 0x00, 0},   {0x0011, -1, true, 0x42, 1},   {0x0010, -1, true, 0x40, 2},
      {0x0014, -1, true, 0x70, 3},   {0x0100, -1, true, 0x02, 4},   {0x0120, -1, true, 0x02, 5},
      {0x0101, 0, false, -1, 6},     {0x0121, 900 * kMs, false, -1, 7},  // b's clock far from a's
      {0x1FFF, -1, false, -1, 8},    {0x0101, 35 * kMs, false, -1, 41},  {0x0121, 945 * kMs, false, -1, 52},
      {0x0102, -1, true, -1, 53},    {0x0101, 70 * kMs, false, -1, 76},  {0x0000, -1, true, 0x00, 400},
      {0x0100, -1, true, 0x02, 404}, {0x0120, -1, true, 0x02, 605},  // b's PMT 600 ms apart: late
      {0x0011, -1, false, -1, 606},  // the SDT's second packet: no new copy
      {0x0014, -1, true, 0x73, 700},  // a TOT: not a TDT copy
      {0x0000, -1, true, 0x00, 1000}, {0x0011, -1, true, 0x42, 2502},  // PAT 600 ms, SDT 2.5 s: late
      {0x0200, -1, false, -1, 2600},  // a PID of no service
  };
  std::vector<uint8_t> ts;
  std::vector<int64_t> departures;
  for (const Step& st : steps) {
    const std::vector<uint8_t> p = Packet(st.pid, st.pcr, st.start, st.tableId);
    ts.insert(ts.end(), p.begin(), p.end());
    departures.push_back(st.ms * kMs);
  }
  const int64_t now = 1000000000000;
  meter.Count(ts.data(), departures.size(), departures.data(), now);
  const palvex_host::OutputMetrics& out = registry.output();
  EXPECT_EQ(out.packets(), departures.size());
  EXPECT_EQ(out.nulls(), 1u);
  EXPECT_EQ(a->packets(), 6u);  // 2 PMT, 3 PCR, 1 PES
  EXPECT_EQ(b->packets(), 4u);
  const struct {
    const palvex_host::IntervalStats& stats;
    uint64_t steps, late;
    int64_t maxMs;
  } expected[] = {
      {a->pcr(), 2, 0, 35},  {b->pcr(), 1, 1, 45},  {a->pmt(), 1, 0, 400}, {b->pmt(), 1, 1, 600},
      {out.table(Table::kPAT), 2, 1, 600}, {out.table(Table::kSDT), 1, 1, 2501},
      {out.table(Table::kNIT), 0, 0, 0},   {out.table(Table::kTDT), 0, 0, 0},
  };
  for (size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(expected[i].stats.total(), expected[i].steps);
    EXPECT_EQ(expected[i].stats.late(), expected[i].late);
    EXPECT_EQ(expected[i].stats.RecentMaxTicks(now), expected[i].maxMs * kMs);
  }
  EXPECT_EQ(out.tablePackets(Table::kPAT), 3u);
  EXPECT_EQ(out.tablePackets(Table::kSDT), 3u);
  EXPECT_EQ(out.tablePackets(Table::kTDT), 2u);
  const std::string text = "\n" + registry.Prometheus(now, false);
  EXPECT_TRUE(Has(text, "palvex_null_packets_total 1")) << text;
  EXPECT_TRUE(Has(text, R"(palvex_pcr_interval_seconds_bucket{service="102",le="0.05"} 1)")) << text;
  EXPECT_TRUE(Has(text, R"(palvex_pcr_interval_seconds_count{service="101"} 2)"));
  EXPECT_TRUE(Has(text, R"(palvex_pcr_late_total{service="102"} 1)"));
  EXPECT_TRUE(Has(text, R"(palvex_table_interval_max_seconds{table="sdt"} 2.501)"));
  EXPECT_TRUE(Has(text, R"(palvex_table_late_total{service="102",table="pmt"} 1)"));
  EXPECT_TRUE(Has(text, R"(palvex_table_interval_seconds_bucket{table="pat",le="0.5"} 1)"));
  EXPECT_TRUE(Has(text, R"(palvex_table_packets_total{table="nit"} 1)"));
  // A service taken off: its PIDs count for no one.
  meter.RemoveService(b);
  registry.RemoveService(102);
  const std::vector<uint8_t> late = Packet(0x0121, 1000 * kMs, false);
  meter.Count(late.data(), 1, nullptr, now);
  EXPECT_EQ(registry.output().packets(), departures.size() + 1);
}

}  // namespace
