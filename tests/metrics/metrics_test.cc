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
  const std::string text = "\n" + registry.Prometheus();
  EXPECT_TRUE(Has(text, R"(palvex_service_info{service="1",name="News \"24\"\nHD \\ 1",provider="P",input="udp://239.1.1.1:5000"} 1)"))
      << text;
  EXPECT_TRUE(Has(text, "palvex_null_packets_total 2000")) << "a multiplex's nulls belong to no service";
  EXPECT_TRUE(Has(text, "palvex_output_packets_total 3000"));
  EXPECT_TRUE(Has(text, R"(palvex_packets_total{service="1"} 1000)"));
  EXPECT_TRUE(Has(text, R"(palvex_bitrate_bps{service="1"} 1504000)"));
  EXPECT_TRUE(Has(text, R"(palvex_input_losses_total{service="1"} 1)"));
  EXPECT_TRUE(Has(text, R"(palvex_input_since_seconds{service="1"} 1796680002.5)"));
  EXPECT_TRUE(Has(text, R"(palvex_cues_sent_total{service="2"} 1)"));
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

  EXPECT_TRUE(registry.RemoveService(1));
  EXPECT_FALSE(registry.RemoveService(1));
  EXPECT_FALSE(registry.HasService(1));
  EXPECT_EQ(registry.Prometheus().find("service=\"1\""), std::string::npos);
}

// A packet of PID with a PCR (and payload_unit_start_indicator when start).
std::vector<uint8_t> Packet(int pid, int64_t pcr, bool start) {
  std::vector<uint8_t> p(188, 0xFF);
  palvex_host::MakePCRPacket(pid, 0, pcr >= 0 ? pcr : 0, p.data());
  if (pcr < 0) p[3] = 0x10, p[4] = 0;  // payload only, no adaptation field
  if (start) p[1] |= 0x40;
  return p;
}

TEST(MetricsTest, TSMeterStepsOfPCRsAndTables) {
  Registry registry;
  ServiceMetrics* s = registry.AddService({1, "n", "p", "in"});
  palvex_host::TSMeter meter(s, &registry.output());
  const int64_t ms = palvex_host::kPCRHz / 1000;
  // PCR steps of 40 ms and one of 41 ms; PAT at 0, 500 ms, 1001 ms (late); SDT at 0 and 2 s;
  // nulls between.
  struct Step {
    int pid;
    int64_t pcr;
    bool start;
    int64_t departure;
  } steps[] = {{0x100, 0, false, 0},           {0x0000, -1, true, 0},     {0x0011, -1, true, 0},
               {0x1FFF, -1, false, 1},         {0x100, 40 * ms, false, 40 * ms}, {0x100, 81 * ms, false, 81 * ms},
               {0x0000, -1, true, 500 * ms},   {0x0000, -1, true, 1001 * ms}, {0x0011, -1, true, 2000 * ms},
               {0x1FFF, -1, false, 2001 * ms}};
  std::vector<uint8_t> ts;
  std::vector<int64_t> departures;
  for (const Step& st : steps) {
    const std::vector<uint8_t> p = Packet(st.pid, st.pcr, st.start);
    ts.insert(ts.end(), p.begin(), p.end());
    departures.push_back(st.departure);
  }
  // The SDT packets carry table_id 0x42 behind their pointer_field.
  for (size_t i = 0; i < departures.size(); ++i)
    if (steps[i].pid == 0x0011) ts[i * 188 + 4] = 0, ts[i * 188 + 5] = 0x42;
  meter.Count(ts.data(), departures.size(), departures.data());
  EXPECT_EQ(s->packets(), 8u);
  EXPECT_EQ(registry.output().nulls(), 2u);
  EXPECT_EQ(s->pcrIntervalMaxTicks(), 41 * ms);
  EXPECT_EQ(s->pcrLate(), 1u);
  EXPECT_EQ(s->tableIntervalMaxTicks(Table::kPAT), 501 * ms);
  EXPECT_EQ(s->tableLate(Table::kPAT), 1u);
  EXPECT_EQ(s->tableIntervalMaxTicks(Table::kSDT), 2000 * ms);
  EXPECT_EQ(s->tableLate(Table::kSDT), 0u);
  const std::string text = "\n" + registry.Prometheus();
  EXPECT_TRUE(Has(text, R"(palvex_null_packets_total{service="1"} 2)")) << "a channel's nulls carry its service";
  EXPECT_TRUE(Has(text, R"(palvex_pcr_interval_max_seconds{service="1"} 0.041)")) << text;
}

}  // namespace
