// The file-area transfer without a window or sockets: pages leave through a recording
// sender and time comes from a clock the test sets, so the re-send and give-up rules
// are checked second by second.
#include "mgmt/file_transfer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "mgmt/message_table.h"
#include "mgmt/mgmt_packet.h"

namespace {

// The two arrays hold different bytes, so a packet with the MAC and the device id swapped would
// fail the comparisons below.
const TargetBox kTarget{{0x02, 0, 0, 0, 0, 7}, {0x10, 0x20, 0x30, 0x40, 0, 7}};

// Gives a test its own image with the message table already placed, which leaves pages 31 to 64
// pending, and a transfer that is not armed yet. Time moves when a test writes `now`, and what the
// transfer sends piles up in `sent` until the test clears it.
class FileTransferTest : public ::testing::Test {
  protected:
    void SetUp() override {
        transfer.set_clock([this] { return now; });
        auto scratch = std::make_unique<MessageTableScratch>();
        int size = BuildMessageTable(*scratch);
        int offset = MESSAGE_TABLE_IMAGE_OFFSET;
        // PackIntoImage takes the offset by reference and moves it past the placed block, so it
        // needs a local variable rather than the constant. Without a successful placement no page
        // would be pending and the tests would have nothing to send.
        ASSERT_GT(image->PackIntoImage(scratch->data(), size, offset), 0);
        image->target = kTarget;
    }

    // The echo a box would send for page `page`, as written (already opened).
    MgmtPacket echo_of(int page) const {
        // The packet starts zeroed, so its first 16 bytes stay zero. The payload is read from the
        // image at the time of the call, which makes the echo match as long as the image is not
        // changed afterwards.
        MgmtPacket p{};
        std::memcpy(packet_mac(p.data()), kTarget.mac.data(), 6);
        std::memcpy(packet_device_id(p.data()), kTarget.device_id.data(), 6);
        set_packet_command(p.data(), REPLY_WRITE_PAGE);
        set_packet_param(p.data(), static_cast<std::uint16_t>(page));
        std::memcpy(packet_payload(p.data()), image->page_bytes(page), 256);
        return p;
    }

    // Page numbers in sending order, with re-sends listed again, so a comparison also catches
    // duplicates and wrong order.
    std::vector<int> sent_pages() const {
        std::vector<int> pages;
        for (const auto& p : sent) pages.push_back(packet_param(p.data()));
        return pages;
    }

    // Starts away from zero so that an ack time of 0, which means none was taken, cannot be
    // confused with a reading of the clock.
    std::int64_t now = 1000;
    std::vector<MgmtPacket> sent;
    std::unique_ptr<FlashImage> image = std::make_unique<FlashImage>();
    // Must stay declared after `image`, because members are constructed in declaration order and
    // this one dereferences it. The sender gets a bare pointer without a length, so the lambda
    // copies a full packet and keeps its own copy.
    FileTransfer transfer{*image, [this](std::uint8_t* p) {
                              MgmtPacket copy;
                              std::memcpy(copy.data(), p, copy.size());
                              sent.push_back(copy);
                          }};
};

// Arm alone makes the transfer running; the page leaves with the following Step, which also takes
// the ack time from the clock.
TEST_F(FileTransferTest, NothingIsSentUntilTheFirstStepWhichSendsPage31) {
    transfer.Arm();
    EXPECT_TRUE(transfer.running());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(transfer.Step(), FileTransfer::StepResult::kWaiting);
    ASSERT_EQ(sent_pages(), std::vector<int>{31});
    EXPECT_EQ(transfer.ack_time(), 1000);
    const MgmtPacket& p = sent[0];
    EXPECT_EQ(packet_command(p.data()), CMD_WRITE_PAGE);
    EXPECT_EQ(std::memcmp(packet_mac(p.data()), kTarget.mac.data(), 6), 0);
    EXPECT_EQ(std::memcmp(packet_device_id(p.data()), kTarget.device_id.data(), 6), 0);
    EXPECT_EQ(std::memcmp(packet_payload(p.data()), image->page_bytes(31), 256), 0);
    // Byte 4 of page 31 is image byte 0x1F04, the low half of the word that names the table's
    // first page, 32.
    EXPECT_EQ(packet_payload(p.data())[4], 32);
}

// Step is called once here. From then on the accepted echo itself sends the next page, so the
// chain from 31 to 64 needs no further steps.
TEST_F(FileTransferTest, EveryEchoConfirmsItsPageAndSendsTheNextUntilAllAreDone) {
    transfer.Arm();
    transfer.Step();
    for (int page = 31; page <= 64; ++page) {
        now += 1;
        auto echo = echo_of(page);
        ASSERT_EQ(transfer.OnPageEcho(echo.data()), FileTransfer::EchoResult::kAccepted) << page;
        EXPECT_EQ(image->page_state(page), PAGE_DONE);
        EXPECT_EQ(transfer.ack_time(), now);
        // The transfer stops running inside the call that accepts page 64, not at a later Step.
        EXPECT_EQ(transfer.running(), page < 64);
    }
    // Comparing the whole list also shows that nothing more goes out after the last page: 64 - 31
    // + 1 = 34 packets.
    std::vector<int> expected;
    for (int page = 31; page <= 64; ++page) expected.push_back(page);
    EXPECT_EQ(sent_pages(), expected);
    EXPECT_EQ(count_pages(*image).total, 34);
    EXPECT_EQ(count_pages(*image).done, 34);
    EXPECT_EQ(progress_text(*image), "写入完成");
}

// Both limits are exceeded, not reached, before they act. Counted from the ack time 1000, a
// difference of 2 sends nothing and 3 re-sends, while 6 still waits. Re-sends do not move the ack
// time: 1004 re-sends although 1003 just did.
TEST_F(FileTransferTest, ALatePageIsResentAfterTwoSecondsAndTheTransferFailsAfterSix) {
    transfer.Arm();
    transfer.Step();  // page 31 at 1000
    struct Tick {
        std::int64_t at;
        bool resends;
    };
    for (Tick t : {Tick{1000, false}, Tick{1001, false}, Tick{1002, false}, Tick{1003, true},
                   Tick{1004, true}, Tick{1006, true}}) {
        SCOPED_TRACE(t.at);
        now = t.at;
        // Clearing before the step lets each tick be judged by its own sends; the first clear also
        // removes the packet from the opening step.
        sent.clear();
        EXPECT_EQ(transfer.Step(), FileTransfer::StepResult::kWaiting);
        EXPECT_EQ(sent_pages(), t.resends ? std::vector<int>{31} : std::vector<int>{});
    }
    // An accepted echo restarts both periods from its own time.
    now = 1007;
    auto echo = echo_of(31);
    ASSERT_EQ(transfer.OnPageEcho(echo.data()), FileTransfer::EchoResult::kAccepted);
    // The accepted echo has already sent page 32, so that packet is removed before the re-send
    // timing is checked.
    sent.clear();
    now = 1009;
    transfer.Step();
    EXPECT_TRUE(sent.empty());
    now = 1010;
    transfer.Step();
    EXPECT_EQ(sent_pages(), std::vector<int>{32});
    sent.clear();
    // 1014 - 1007 = 7 exceeds six seconds, so the step gives up instead of re-sending page 32,
    // even though it was last sent at 1010.
    now = 1014;
    EXPECT_EQ(transfer.Step(), FileTransfer::StepResult::kFailed);
    EXPECT_FALSE(transfer.running());
    EXPECT_TRUE(sent.empty());
    // A failed transfer leaves the page map as it was.
    EXPECT_EQ(image->page_state(31), PAGE_DONE);
    EXPECT_EQ(image->page_state(32), PAGE_PENDING);
    EXPECT_EQ(count_pages(*image).done, 1);
}

// Each case spoils one aspect of an otherwise valid echo, so a drop can be traced to that single
// check.
TEST_F(FileTransferTest, EchoesThatDoNotMatchAPendingPageOfTheTargetChangeNothing) {
    transfer.Arm();
    transfer.Step();
    auto good = echo_of(31);
    image->set_page_state(40, PAGE_DONE);  // as if confirmed earlier
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas below capture nothing; the image
        // is passed in for the cases that need its bytes.
        void (*spoil)(MgmtPacket&, const FlashImage&);
    };
    const Case cases[] = {
        {"page 1408", [](MgmtPacket& p, const FlashImage&) { set_packet_param(p.data(), 1408); }},
        {"page 65535",
         [](MgmtPacket& p, const FlashImage&) { set_packet_param(p.data(), 0xFFFF); }},
        {"another mac", [](MgmtPacket& p, const FlashImage&) { packet_mac(p.data())[5] ^= 1; }},
        {"another device id",
         [](MgmtPacket& p, const FlashImage&) { packet_device_id(p.data())[0] ^= 0x80; }},
        {"first byte changed",
         [](MgmtPacket& p, const FlashImage&) { packet_payload(p.data())[0] ^= 0xFF; }},
        {"last byte changed",
         [](MgmtPacket& p, const FlashImage&) { packet_payload(p.data())[255] ^= 1; }},
        // The image's own bytes of a page outside the transfer (all zero).
        {"a page never sent",
         [](MgmtPacket& p, const FlashImage& image) {
             // Page 0 carries matching bytes and the right address, so its state, PAGE_KEEP, is
             // the remaining reason to refuse it.
             set_packet_param(p.data(), 0);
             std::memcpy(packet_payload(p.data()), image.page_bytes(0), 256);
         }},
        {"a page already done",
         [](MgmtPacket& p, const FlashImage& image) {
             set_packet_param(p.data(), 40);
             std::memcpy(packet_payload(p.data()), image.page_bytes(40), 256);
         }},
    };
    // One second past the first send, so a dropped echo that wrongly refreshed the ack time would
    // show 1001 instead of 1000.
    now = 1001;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MgmtPacket bad = good;
        c.spoil(bad, *image);
        sent.clear();
        EXPECT_EQ(transfer.OnPageEcho(bad.data()), FileTransfer::EchoResult::kDropped);
        EXPECT_TRUE(sent.empty());
        EXPECT_EQ(transfer.ack_time(), 1000);
        EXPECT_EQ(image->page_state(31), PAGE_PENDING);
        EXPECT_EQ(image->page_state(0), PAGE_KEEP);
        EXPECT_EQ(count_pages(*image).total, 34);
    }
    // A repeated echo of a confirmed page counts once.
    ASSERT_EQ(transfer.OnPageEcho(good.data()), FileTransfer::EchoResult::kAccepted);
    // Removes page 32, sent by the accepted echo, so that a second send caused by the repeat would
    // be noticed.
    sent.clear();
    EXPECT_EQ(transfer.OnPageEcho(good.data()), FileTransfer::EchoResult::kDropped);
    EXPECT_TRUE(sent.empty());
    // The two are page 31 and page 40, which was marked by hand above.
    EXPECT_EQ(count_pages(*image).done, 2);
}

// Running out of pages is not a failure: the step returns kWaiting and clears the running state.
// The ack time stays 0 although the clock reads 1000.
TEST_F(FileTransferTest, AnImageWithoutPendingPagesEndsAtOnceWithoutSending) {
    image->Reset();
    transfer.Arm();
    EXPECT_EQ(transfer.Step(), FileTransfer::StepResult::kWaiting);
    EXPECT_FALSE(transfer.running());
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(transfer.ack_time(), 0);
    EXPECT_EQ(transfer.SendNextPage(), -1);
}

// The share is rounded, not cut: 1 of 34 is 2.94 and shows as 3, 33 of 34 is 97.06 and shows as
// 97. One-digit values get a padding space after the separating one. With no page left pending, a
// fixed text replaces the percentage.
TEST_F(FileTransferTest, ProgressTextsInSinglePrecisionWithAFieldWidthOfTwo) {
    struct Case {
        int done;
        const char* text;
    };
    const Case cases[] = {{0, "已写入  0%"},
                          {1, "已写入  3%"},
                          {17, "已写入 50%"},
                          {33, "已写入 97%"},
                          {34, "写入完成"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.done);
        for (int page = 31; page <= 64; ++page) {
            image->set_page_state(page, page - 31 < c.done ? PAGE_DONE : PAGE_PENDING);
        }
        EXPECT_EQ(progress_text(*image), c.text);
    }
    // 2 of 3 is 66.6666641 in single precision: still 67.
    image->Reset();
    // Pages in the keep state do not enter the total, so these three pages alone give 2 of 3.
    for (int page : {1, 2}) image->set_page_state(page, PAGE_DONE);
    image->set_page_state(3, PAGE_PENDING);
    EXPECT_EQ(progress_text(*image), "已写入 67%");
}

// Two threads as in the window: one arms transfers and counts progress, the other runs
// the steps and takes the echoes of a box that answers every page at once. Run under a
// thread sanitizer, this shows the image, the page map and the ack time change hands
// without a data race.
TEST(FileTransferThreads, TheWindowCountsWhileTheReceiveSideConfirms) {
    auto image = std::make_unique<FlashImage>();
    auto scratch = std::make_unique<MessageTableScratch>();
    std::mutex wire_lock;
    std::deque<MgmtPacket> wire;  // requests on their way to the box
    FileTransfer transfer(*image, [&](std::uint8_t* p) {
        MgmtPacket copy;
        std::memcpy(copy.data(), p, copy.size());
        std::lock_guard<std::mutex> guard(wire_lock);
        wire.push_back(copy);
    });
    // The clock stands still, so however slowly the threads are scheduled, no page is re-sent and
    // no transfer times out. That makes the final count exact.
    std::atomic<std::int64_t> now{1000};
    transfer.set_clock([&] { return now.load(); });
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};

    std::thread receive([&] {
        while (!stop.load()) {
            if (!transfer.running()) {
                std::this_thread::yield();
                continue;
            }
            transfer.Step();
            std::deque<MgmtPacket> requests;
            {
                std::lock_guard<std::mutex> guard(wire_lock);
                // Takes the queue over in one step and releases the lock before the echoes are
                // handled. OnPageEcho calls the sender, which locks the same mutex, so holding it
                // here would deadlock.
                requests.swap(wire);
            }
            for (auto& request : requests) {
                // A request becomes its own echo by changing the command word, since address, page
                // number and payload have to match anyway.
                set_packet_command(request.data(), REPLY_WRITE_PAGE);  // the box's echo
                if (!transfer.running()) break;
                if (transfer.OnPageEcho(request.data()) == FileTransfer::EchoResult::kAccepted) {
                    ++accepted;
                }
            }
        }
    });

    for (int round = 0; round < 20; ++round) {
        // The window thread changes the image only while the transfer is not running; this check
        // guards that rule at the start of each round.
        ASSERT_FALSE(transfer.running());
        image->Reset();
        int offset = MESSAGE_TABLE_IMAGE_OFFSET;
        int size = BuildMessageTable(*scratch);
        ASSERT_GT(image->PackIntoImage(scratch->data(), size, offset), 0);
        image->target = kTarget;
        {
            std::lock_guard<std::mutex> guard(wire_lock);
            wire.clear();
        }
        // Arm comes after the image, the target and the queue are ready, because the receive
        // thread begins stepping as soon as it sees the transfer running.
        transfer.Arm();
        while (transfer.running()) {
            PageCounts counts = count_pages(*image);
            ASSERT_LE(counts.done, counts.total);
            // The text is discarded; the call is there to read the page map while the other thread
            // confirms pages.
            progress_text(*image);
        }
        EXPECT_EQ(progress_text(*image), "写入完成");
    }
    stop = true;
    receive.join();
    // 20 rounds of 34 pages make 680, so no page was confirmed twice or skipped.
    EXPECT_EQ(accepted.load(), 20 * 34);
}

}  // namespace
