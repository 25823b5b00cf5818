/*
 * Provides a gtest fixture that opens a real store and an extension-name file in a fresh temporary
 * folder, with a rater, a connection state and web settings from the default configuration. Tests
 * fill the store with MakeCall and Insert or InsertSeries, build the routes with MakeRoutes, call
 * a handler through Serve and read its JSON with ParseJson. MakeRoutes builds the context from the
 * members as they are at that moment, so a test changes settings_ or replaces names_ before
 * calling it.
 */
#pragma once
// A web context over a real store in a temporary folder, for handler tests.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "extnames/extnames.h"
#include "importing/status.h"
#include "main/config_file.h"
#include "main/modes.h"
#include "rating/rating.h"
#include "store/store.h"
#include "test_support.h"
#include "util/time.h"
#include "web/web.h"
#include "web_test_support.h"

class WebApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = OpenStore(dir_.path() + "/kalvion.db");
    // An ASSERT in SetUp stops the test before its body runs when the store cannot be opened.
    ASSERT_TRUE(opened.has_value()) << opened.error().message;
    store_ = std::move(*opened);
    names_ = std::make_unique<ExtNameStore>(dir_.path() + "/klapky.csv");
    settings_ = webSettings(defaultConfig());
  }

  // An answered outgoing call; change fields as needed.
  static Call MakeCall(std::string id, const char* start, std::string ext = "101", std::string dst = "0903123456") {
    // Ext is copied before Src takes ext by move; in the other order Ext would receive a
    // moved-from string.
    Call c;
    c.UniqueID = std::move(id);
    c.Ext = ext;
    c.Src = std::move(ext);
    c.Dst = std::move(dst);
    c.Direction = CallDirection::kOut;
    c.Start = *ParseRFC3339(start);
    c.Duration = 65;
    c.BillSec = 60;
    c.Status = "ANSWERED";
    c.Cost = 0.1;
    c.DstName = "Mobil";
    c.Operator = "O2";
    c.Trunk = "T1";
    return c;
  }

  // The conversation of `call` alone with the outside number `number`,
  // complete and counted.
  static Conversation OneLegConversation(const Call& call, bool answered, const std::string& number) {
    Conversation c;
    c.key = call.UniqueID;
    c.keys = {call.UniqueID};
    c.start = call.Start;
    // The end is the start plus the call's duration, 65 seconds for a call from MakeCall.
    c.end = call.Start + std::chrono::seconds(call.Duration);
    c.direction = call.Direction;
    c.ext = call.Ext;
    c.number = number;
    c.number_key = number;
    c.trunk = call.Trunk;
    c.answered = answered;
    c.status = call.Status;
    c.billsec = call.BillSec;
    c.duration = call.Duration;
    c.cost = Money::FromPrice(call.Cost);
    c.legs = 1;
    c.complete = c.counted = true;
    // Only an answered conversation lists its call as charged.
    if (answered) c.charged = {call.UniqueID};
    return c;
  }

  void Insert(const Call& c) {
    auto inserted = store_->InsertCall(c);
    ASSERT_TRUE(inserted.has_value()) << inserted.error().message;
  }

  // `count` calls "c0", "c1", … from `start`, `step` apart, in one batch;
  // their extensions go round 100 … 100 + `extensions` - 1.
  void InsertSeries(int count, const char* start, std::chrono::seconds step, int extensions = 1) {
    // All inserts run inside one batch that is committed at the end.
    auto batch = store_->Begin();
    ASSERT_TRUE(batch);
    for (int i = 0; i < count; ++i) {
      // With extensions set to 3, the calls go to 100, 101, 102, 100, … by i % 3.
      Call c = MakeCall(fmt::format("c{}", i), start, std::to_string(100 + i % extensions));
      c.Start += step * i;
      Insert(c);
    }
    ASSERT_TRUE(batch->Commit());
  }

  Routes MakeRoutes() {
    // ctx_ keeps the context alive for the routes during the test; building routes again replaces
    // it.
    ctx_ = std::make_shared<const WebContext>(WebContext{settings_, *store_, rater_, *names_, stav_});
    return webRoutes(ctx_);
  }

  RecordingWriter Serve(const Handler& h, const std::string& method, const std::string& target, std::string body = "",
                        std::string content_type = "") {
    Request r = MakeRequest(method, target);
    r.body = std::move(body);
    // An empty content type adds no header at all, which is how a request without one is sent.
    if (!content_type.empty()) r.headers.Add("Content-Type", content_type);
    RecordingWriter w;
    h(r, w);
    return w;
  }

  static nlohmann::json ParseJson(const RecordingWriter& w) {
    EXPECT_EQ(w.headers.Get("Content-Type"), "application/json; charset=utf-8");
    // Each JSON answer ends in a newline right after its closing bracket, brace or null.
    EXPECT_TRUE(w.body.ends_with("}\n") || w.body.ends_with("]\n") || w.body.ends_with("null\n")) << w.body;
    return nlohmann::json::parse(w.body);
  }

  TempDir dir_;
  std::unique_ptr<Store> store_;
  std::unique_ptr<ExtNameStore> names_;
  Rater rater_{"Vzor SK", {}};
  StavPripojenia stav_;
  WebSettings settings_;
  std::shared_ptr<const WebContext> ctx_;
};
