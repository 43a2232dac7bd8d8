/*
 * NotifyChange marks resource kinds. Each ResourceNotifier call delivers the kinds marked since
 * the previous push to every attached listener as one notice, in ascending enum order with each
 * kind once, and then clears the marks. A push with nothing marked sends nothing, and a push with
 * no listener still clears the marks. A listener attached twice receives each notice once, removal
 * stops delivery, and ResourceTypeName maps kind values to names. GetInstance hands out one shared
 * process-wide notifier until the process cleaner releases it.
 */
#include "vornaserver/notify/resource_update_notifier.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/notify/recording_listener.h"
#include "tests/support/log_capture.h"
#include "tests/support/process_cleaner_scope.h"

namespace vorna {
namespace {

using test::RecordingListener;
using Notices = std::vector<std::vector<int>>;

TEST(ResourceUpdateNotifier, MarksBetweenPushesBecomeOneSortedNotice) {
  ResourceUpdateNotifier notifier;
  RecordingListener listener;
  notifier.AddListener(&listener);

  notifier.NotifyChange({vornapi::VORNA_VD});
  notifier.NotifyChange({vornapi::VORNA_PD, vornapi::VORNA_VD});
  notifier.NotifyChange({vornapi::VORNA_CC});
  ResourceNotifier(notifier);
  // VD, marked twice, appears once, and the notice is sorted: PD, VD, CC.
  EXPECT_EQ(listener.notices(), (Notices{{vornapi::VORNA_PD, vornapi::VORNA_VD, vornapi::VORNA_CC}}));

  // Nothing marked since: the next push sends nothing at all.
  ResourceNotifier(notifier);
  EXPECT_EQ(listener.notices().size(), 1u);

  notifier.NotifyChange({vornapi::SERVICE_STATUS, vornapi::VORNA_DG});
  ResourceNotifier(notifier);
  // SERVICE_STATUS is 10 in the name table, so it sorts after VORNA_DG although it was marked
  // first.
  EXPECT_EQ(listener.notices().back(), (std::vector<int>{vornapi::VORNA_DG, 10}));
  notifier.RemoveListener(&listener);
}

TEST(ResourceUpdateNotifier, EveryAttachedListenerGetsTheNoticeUntilRemoved) {
  ResourceUpdateNotifier notifier;
  RecordingListener first;
  RecordingListener second;
  notifier.AddListener(&first);
  notifier.AddListener(&second);
  notifier.AddListener(&second);  // attaching twice still delivers once

  notifier.NotifyChange({vornapi::VORNA_PD});
  ResourceNotifier(notifier);
  EXPECT_EQ(first.notices(), (Notices{{vornapi::VORNA_PD}}));
  EXPECT_EQ(second.notices(), (Notices{{vornapi::VORNA_PD}}));

  notifier.RemoveListener(&first);
  notifier.NotifyChange({vornapi::VORNA_DG});
  ResourceNotifier(notifier);
  // After removal, the first listener received nothing more.
  EXPECT_EQ(first.notices().size(), 1u);
  EXPECT_EQ(second.notices(), (Notices{{vornapi::VORNA_PD}, {vornapi::VORNA_DG}}));

  notifier.RemoveListener(&second);
  notifier.RemoveListener(&second);  // removing an absent listener is harmless
}

// A push clears the marks whether or not anyone listens: a client that
// attaches later hears only of later changes.
TEST(ResourceUpdateNotifier, PushWithoutListenersStillClearsTheMarks) {
  ResourceUpdateNotifier notifier;
  notifier.NotifyChange({vornapi::VORNA_CC});
  ResourceNotifier(notifier);

  RecordingListener late;
  notifier.AddListener(&late);
  ResourceNotifier(notifier);
  EXPECT_TRUE(late.notices().empty());
  notifier.RemoveListener(&late);
}

TEST(ResourceUpdateNotifier, LogsAttachAndDetachAtDebug) {
  test::LogCapture log;
  ResourceUpdateNotifier notifier;
  RecordingListener listener;
  notifier.AddListener(&listener);
  notifier.RemoveListener(&listener);
  EXPECT_TRUE(log.contains(spdlog::level::debug, "[ResourceUpdateNotifier] Listener added."));
  EXPECT_TRUE(log.contains(spdlog::level::debug, "[ResourceUpdateNotifier] Listener removed."));
}

TEST(ResourceUpdateNotifier, KindNamesAndTheOneException) {
  const std::vector<std::pair<int, std::string>> named = {
      {0, "VORNA_PD"}, {1, "VORNA_DG"}, {2, "VORNA_VD"}, {3, "VORNA_CX"},
      {4, "VORNA_ET"}, {5, "VORNA_RT"}, {6, "VORNA_ND"}, {7, "VORNA_SD"},
      {8, "VORNA_CC"}, {10, "SERVICE_STATUS"},
  };
  for (const auto& [type, name] : named) EXPECT_EQ(ResourceTypeName(type), name);

  // 9 falls in the gap between VORNA_CC and SERVICE_STATUS. It and the out-of-range values throw
  // std::invalid_argument with this message.
  for (int type : {-1, 9, 11, 1000}) {
    try {
      ResourceTypeName(type);
      ADD_FAILURE() << type << " has a name";
    } catch (const std::invalid_argument& error) {
      EXPECT_STREQ(error.what(), "Unknown ResourceType.");
    }
  }
}

// The process-wide notifier is one object until the process cleaner releases it.
TEST(ResourceUpdateNotifier, InstanceIsSharedAndReleasedByTheProcessCleaner) {
  test::ProcessCleanerScope cleaner;
  // A weak pointer watches the instance without keeping it alive, so its expiry shows when the
  // last strong reference went.
  std::weak_ptr<ResourceUpdateNotifier> first;
  {
    auto a = ResourceUpdateNotifier::GetInstance();
    auto b = ResourceUpdateNotifier::GetInstance();
    ASSERT_TRUE(a);
    EXPECT_EQ(a, b);
    first = a;
  }
  EXPECT_FALSE(first.expired());  // the process-wide reference holds it
  cleaner.run();
  EXPECT_TRUE(first.expired());

  // After the release, GetInstance still returns an instance, necessarily a new one since the old
  // one has expired.
  auto again = ResourceUpdateNotifier::GetInstance();
  ASSERT_TRUE(again);
}

}  // namespace
}  // namespace vorna
