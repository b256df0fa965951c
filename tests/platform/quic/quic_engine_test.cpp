// The server and client engines against each other in memory: handshakes per ALPN, streams,
// datagrams, closing and idle timeouts.
#include "quic_test_support.h"

#include <gtest/gtest.h>

namespace velurio {
namespace {

using namespace quictest;
using namespace std::chrono_literals;

class QuicEngineTest : public ::testing::Test {
  protected:
    void SetUp() override {
        server = makeServer(serverConfig());
        client = makeClient();
        network = std::make_unique<Network>(*server, endpoint(192, 168, 1, 10, 4433));
        tablet = network->addClient(*client, endpoint(192, 168, 1, 20, 50000));
    }

    // Connects with `alpn`; returns the client's and the server's handle of the connection.
    std::pair<QuicConnectionHandle, QuicConnectionHandle> establish(const std::string& alpn,
                                                                    std::uint64_t datagrams = 0) {
        auto handle = network->connect(tablet, alpn, datagrams);
        EXPECT_TRUE(handle.ok());
        const std::size_t before =
            eventsOf<QuicConnectionEstablished>(network->serverEvents).size();
        EXPECT_TRUE(network->runUntil([&] {
            return has<QuicConnectionEstablished>(network->clientEvents(tablet)) &&
                   eventsOf<QuicConnectionEstablished>(network->serverEvents).size() > before;
        }));
        const auto established = eventsOf<QuicConnectionEstablished>(network->serverEvents);
        return {*handle, established.empty() ? 0 : established.back().connection};
    }

    // Writes all of `bytes` (then fin), waiting for room whenever the send buffer is full.
    void writeAll(QuicEngine& engine, QuicConnectionHandle connection, std::int64_t stream,
                  const std::vector<std::uint8_t>& bytes, bool fin) {
        std::size_t offset = 0;
        while (true) {
            const auto rest = std::span<const std::uint8_t>(bytes).subspan(offset);
            const QuicStreamWrite write =
                engine.writeStream(connection, stream, rest, fin, network->now);
            ASSERT_TRUE(write.status == QuicStreamWriteStatus::accepted ||
                        write.status == QuicStreamWriteStatus::partial);
            offset += write.acceptedBytes;
            network->collect();
            if (write.status == QuicStreamWriteStatus::accepted) {
                return;
            }
            ASSERT_TRUE(network->step(network->now + 5s)) << "stalled at " << offset;
        }
    }

    std::unique_ptr<QuicServerEngine> server;
    std::unique_ptr<QuicClientEngine> client;
    std::unique_ptr<Network> network;
    int tablet = 0;
};

TEST_F(QuicEngineTest, ControlConnectionCarriesOneStreamInOrderBothWays) {
    const auto [clientConnection, serverConnection] = establish("velurio");
    const auto established = eventsOf<QuicConnectionEstablished>(network->serverEvents);
    ASSERT_EQ(established.size(), 1U);
    EXPECT_EQ(established[0].alpn, "velurio");
    EXPECT_EQ(established[0].remote, endpoint(192, 168, 1, 20, 50000));
    EXPECT_EQ(eventsOf<QuicConnectionEstablished>(network->clientEvents(tablet))[0].alpn,
              "velurio");

    auto stream = client->openBidiStream(clientConnection);
    ASSERT_TRUE(stream.ok());
    // More than the receive window (256 KiB) and the send buffer (1 MiB) each way: flow control,
    // acknowledgements and the buffer's reuse all take part.
    const auto upload = pattern(1'500'000, 1);
    writeAll(*client, clientConnection, *stream, upload, true);
    ASSERT_TRUE(network->runUntil(
        [&] { return streamFinished(network->serverEvents, serverConnection, *stream); }));
    const auto opened = eventsOf<QuicStreamOpened>(network->serverEvents);
    ASSERT_EQ(opened.size(), 1U);
    EXPECT_EQ(opened[0].streamId, *stream);
    EXPECT_EQ(streamBytes(network->serverEvents, serverConnection, *stream), upload);

    const auto download = pattern(1'200'000, 2);
    writeAll(*server, serverConnection, *stream, download, true);
    ASSERT_TRUE(network->runUntil(
        [&] { return streamFinished(network->clientEvents(tablet), clientConnection, *stream); }));
    EXPECT_EQ(streamBytes(network->clientEvents(tablet), clientConnection, *stream), download);
    // Both directions finished and acknowledged: the stream is closed on both ends.
    ASSERT_TRUE(network->runUntil([&] {
        return has<QuicStreamClosed>(network->serverEvents) &&
               has<QuicStreamClosed>(network->clientEvents(tablet));
    }));
    EXPECT_EQ(server->streamBufferedBytes(serverConnection, *stream), 0U);
}

TEST_F(QuicEngineTest, ControlClientGetsExactlyOneBidirectionalStreamEver) {
    const auto [clientConnection, serverConnection] = establish("velurio");
    auto first = client->openBidiStream(clientConnection);
    ASSERT_TRUE(first.ok());
    auto second = client->openBidiStream(clientConnection);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), QuicStreamOpenError::limitReached);

    // Closing the first stream does not make room for another.
    writeAll(*client, clientConnection, *first, bytesOf("bye"), true);
    ASSERT_TRUE(network->runUntil([&] { return has<QuicStreamOpened>(network->serverEvents); }));
    writeAll(*server, serverConnection, *first, bytesOf("bye"), true);
    ASSERT_TRUE(
        network->runUntil([&] { return has<QuicStreamClosed>(network->clientEvents(tablet)); }));
    network->runFor(200ms);
    auto third = client->openBidiStream(clientConnection);
    ASSERT_FALSE(third.ok());
    EXPECT_EQ(third.error(), QuicStreamOpenError::limitReached);
    EXPECT_EQ(eventsOf<QuicStreamOpened>(network->serverEvents).size(), 1U);
    // The control profile has no datagrams.
    EXPECT_EQ(server->sendDatagram(serverConnection, bytesOf("x"), network->now),
              QuicDatagramResult::notNegotiated);
    EXPECT_EQ(server->maxDatagramPayload(serverConnection), 0U);
}

TEST_F(QuicEngineTest, VideoConnectionCarriesDatagramsBothWaysAndNoStreams) {
    const auto [clientConnection, serverConnection] = establish("velurio-video", 1450);
    EXPECT_EQ(eventsOf<QuicConnectionEstablished>(network->serverEvents)[0].alpn, "velurio-video");
    EXPECT_FALSE(client->openBidiStream(clientConnection).ok());

    const auto keepalive = bytesOf("velurio-video-v1");
    EXPECT_EQ(client->sendDatagram(clientConnection, keepalive, network->now),
              QuicDatagramResult::sent);
    network->collect();
    ASSERT_TRUE(
        network->runUntil([&] { return has<QuicDatagramReceived>(network->serverEvents); }));
    const auto atServer = eventsOf<QuicDatagramReceived>(network->serverEvents);
    EXPECT_EQ(atServer[0].connection, serverConnection);
    EXPECT_EQ(atServer[0].bytes, keepalive);

    // Right after the handshake the congestion window holds about a dozen packets: what does
    // not fit is dropped, and what was sent arrives intact and in order.
    std::vector<std::vector<std::uint8_t>> sent;
    for (std::uint32_t i = 0; i < 20; ++i) {
        auto frame = pattern(1000, i);
        const QuicDatagramResult result =
            server->sendDatagram(serverConnection, frame, network->now);
        ASSERT_TRUE(result == QuicDatagramResult::sent || result == QuicDatagramResult::dropped);
        if (result == QuicDatagramResult::sent) {
            sent.push_back(std::move(frame));
        }
    }
    EXPECT_GE(sent.size(), 8U);
    network->collect();
    ASSERT_TRUE(network->runUntil([&] {
        return eventsOf<QuicDatagramReceived>(network->clientEvents(tablet)).size() == sent.size();
    }));
    const auto atClient = eventsOf<QuicDatagramReceived>(network->clientEvents(tablet));
    for (std::size_t i = 0; i < sent.size(); ++i) {
        EXPECT_EQ(atClient[i].bytes, sent[i]);
    }
}

TEST_F(QuicEngineTest, DatagramAboveThePathLimitIsReportedTooBigAndTheLimitGrowsWithPathMtu) {
    const auto [clientConnection, serverConnection] = establish("velurio-video", 1450);
    // Right after the handshake only 1200-byte packets are known to pass.
    const std::size_t early = server->maxDatagramPayload(serverConnection);
    EXPECT_GT(early, 1100U);
    EXPECT_LT(early, 1200U);
    EXPECT_EQ(server->sendDatagram(serverConnection, pattern(early + 1, 1), network->now),
              QuicDatagramResult::tooBig);
    EXPECT_EQ(server->sendDatagram(serverConnection, pattern(early, 2), network->now),
              QuicDatagramResult::sent);
    network->collect();
    ASSERT_TRUE(network->runUntil(
        [&] { return has<QuicDatagramReceived>(network->clientEvents(tablet)); }));
    EXPECT_EQ(eventsOf<QuicDatagramReceived>(network->clientEvents(tablet))[0].bytes,
              pattern(early, 2));

    // Path MTU discovery confirms larger packets within a few round trips.
    ASSERT_TRUE(
        network->runUntil([&] { return server->maxDatagramPayload(serverConnection) > 1300; }, 2s));
    const std::size_t later = server->maxDatagramPayload(serverConnection);
    EXPECT_LE(later, 1450U - 3);  // the peer's frame limit minus the frame's type and length
    EXPECT_EQ(server->sendDatagram(serverConnection, pattern(later, 3), network->now),
              QuicDatagramResult::sent);
    EXPECT_EQ(server->sendDatagram(serverConnection, pattern(later + 1, 4), network->now),
              QuicDatagramResult::tooBig);
    EXPECT_EQ(server->sendDatagram(serverConnection, pattern(1500, 5), network->now),
              QuicDatagramResult::tooBig);
    network->collect();
    ASSERT_TRUE(network->runUntil(
        [&] { return eventsOf<QuicDatagramReceived>(network->clientEvents(tablet)).size() == 2; }));
    EXPECT_EQ(eventsOf<QuicDatagramReceived>(network->clientEvents(tablet))[1].bytes,
              pattern(later, 3));
}

TEST_F(QuicEngineTest, DatagramsBeyondTheCongestionWindowAreDroppedNotQueued) {
    const auto [clientConnection, serverConnection] = establish("velurio-video", 1450);
    network->collect();
    int sent = 0;
    int dropped = 0;
    for (int i = 0; i < 1000; ++i) {
        const auto result = server->sendDatagram(
            serverConnection, pattern(1100, static_cast<std::uint32_t>(i)), network->now);
        if (result == QuicDatagramResult::sent) {
            ++sent;
        } else {
            ASSERT_EQ(result, QuicDatagramResult::dropped);
            ++dropped;
        }
    }
    EXPECT_GT(sent, 5);
    EXPECT_GT(dropped, 500);
    // Only what was reported sent left the engine; nothing comes out later on its own.
    const QuicOutput output = server->takeOutput();
    EXPECT_GE(output.datagrams.size(), static_cast<std::size_t>(sent));
    EXPECT_LE(output.datagrams.size(), static_cast<std::size_t>(sent) + 4);
}

TEST_F(QuicEngineTest, StreamWriteBeyondTheSendBufferIsRefusedInPartUntilWritable) {
    auto config = serverConfig();
    config.streamSendBufferBytes = 64 * 1024;
    server = makeServer(config);
    network = std::make_unique<Network>(*server, endpoint(192, 168, 1, 10, 4433));
    tablet = network->addClient(*client, endpoint(192, 168, 1, 20, 50001));
    const auto [clientConnection, serverConnection] = establish("velurio");
    auto stream = client->openBidiStream(clientConnection);
    ASSERT_TRUE(stream.ok());
    writeAll(*client, clientConnection, *stream, bytesOf("hello"), false);
    ASSERT_TRUE(network->runUntil([&] { return has<QuicStreamOpened>(network->serverEvents); }));

    const auto payload = pattern(200 * 1024, 9);
    const QuicStreamWrite first =
        server->writeStream(serverConnection, *stream, payload, false, network->now);
    EXPECT_EQ(first.status, QuicStreamWriteStatus::partial);
    EXPECT_EQ(first.acceptedBytes, 64U * 1024U);
    const QuicStreamWrite again =
        server->writeStream(serverConnection, *stream, payload, false, network->now);
    EXPECT_EQ(again.status, QuicStreamWriteStatus::partial);
    EXPECT_EQ(again.acceptedBytes, 0U);
    network->collect();
    ASSERT_TRUE(network->runUntil([&] { return has<QuicStreamWritable>(network->serverEvents); }));
    EXPECT_LE(server->streamBufferedBytes(serverConnection, *stream), 32U * 1024U);

    writeAll(*server, serverConnection, *stream,
             std::vector<std::uint8_t>(
                 payload.begin() + static_cast<std::ptrdiff_t>(first.acceptedBytes), payload.end()),
             true);
    ASSERT_TRUE(network->runUntil(
        [&] { return streamFinished(network->clientEvents(tablet), clientConnection, *stream); }));
    EXPECT_EQ(streamBytes(network->clientEvents(tablet), clientConnection, *stream), payload);
    EXPECT_EQ(
        server->writeStream(serverConnection, *stream, bytesOf("late"), false, network->now).status,
        QuicStreamWriteStatus::finished);
}

TEST_F(QuicEngineTest, ClosingReportsTheApplicationCodeAndReasonToThePeer) {
    const auto [clientConnection, serverConnection] = establish("velurio");
    server->close(serverConnection, 7, "replaced", network->now);
    EXPECT_TRUE(server->connections().empty());
    EXPECT_EQ(server->writeStream(serverConnection, 0, bytesOf("x"), false, network->now).status,
              QuicStreamWriteStatus::noConnection);
    network->collect();
    const auto localClose = eventsOf<QuicConnectionClosed>(network->serverEvents);
    ASSERT_EQ(localClose.size(), 1U);
    EXPECT_EQ(localClose[0].reason, QuicCloseReason::closedLocally);
    ASSERT_TRUE(network->runUntil(
        [&] { return has<QuicConnectionClosed>(network->clientEvents(tablet)); }));
    const auto closed = eventsOf<QuicConnectionClosed>(network->clientEvents(tablet));
    ASSERT_EQ(closed.size(), 1U);
    EXPECT_EQ(closed[0].reason, QuicCloseReason::closedByPeer);
    EXPECT_TRUE(closed[0].applicationError);
    EXPECT_EQ(closed[0].errorCode, 7U);
    EXPECT_EQ(closed[0].description, "replaced");
    // After the closing period the server forgets the connection.
    network->runFor(5s);
    EXPECT_EQ(server->stats().connections, 0U);
}

TEST_F(QuicEngineTest, IdleConnectionsCloseAfterTheNegotiatedTimeout) {
    const auto [clientConnection, serverConnection] = establish("velurio");
    network->runFor(30s);
    EXPECT_FALSE(has<QuicConnectionClosed>(network->serverEvents));
    network->runFor(10s);
    const auto atServer = eventsOf<QuicConnectionClosed>(network->serverEvents);
    ASSERT_EQ(atServer.size(), 1U);
    EXPECT_EQ(atServer[0].connection, serverConnection);
    EXPECT_EQ(atServer[0].reason, QuicCloseReason::idleTimeout);
    const auto atClient = eventsOf<QuicConnectionClosed>(network->clientEvents(tablet));
    ASSERT_EQ(atClient.size(), 1U);
    EXPECT_EQ(atClient[0].reason, QuicCloseReason::idleTimeout);
    EXPECT_EQ(server->stats().connections, 0U);
    EXPECT_FALSE(server->nextDeadline().has_value());
}

TEST_F(QuicEngineTest, AnAlpnTheServerDoesNotOfferIsRefusedWithATlsAlert) {
    auto handle = network->connect(tablet, "h3");
    ASSERT_TRUE(handle.ok());
    ASSERT_TRUE(network->runUntil(
        [&] { return has<QuicConnectionClosed>(network->clientEvents(tablet)); }));
    const auto closed = eventsOf<QuicConnectionClosed>(network->clientEvents(tablet));
    EXPECT_EQ(closed[0].connection, *handle);
    EXPECT_EQ(closed[0].reason, QuicCloseReason::handshakeFailed);
    EXPECT_EQ(closed[0].errorCode, 0x100U + 120U);  // TLS no_application_protocol
    // The server never reported the connection, and forgets it.
    network->runFor(5s);
    EXPECT_TRUE(network->serverEvents.empty());
    EXPECT_EQ(server->stats().connections, 0U);
    EXPECT_EQ(server->stats().handshakesFailed, 1U);

    // A server with only the video profile refuses the control ALPN the same way.
    auto videoOnly = makeServer(serverConfig({QuicAlpnProfile::video()}));
    auto otherClient = makeClient();
    Network other(*videoOnly, endpoint(10, 0, 0, 1, 4433));
    const int c = other.addClient(*otherClient, endpoint(10, 0, 0, 2, 40000));
    ASSERT_TRUE(other.connect(c, "velurio").ok());
    ASSERT_TRUE(other.runUntil([&] { return has<QuicConnectionClosed>(other.clientEvents(c)); }));
    EXPECT_EQ(eventsOf<QuicConnectionClosed>(other.clientEvents(c))[0].errorCode, 0x100U + 120U);
}

TEST(QuicServerEngineCreate, RejectsBadConfiguration) {
    auto config = serverConfig();
    config.profiles.clear();
    EXPECT_FALSE(QuicServerEngine::create(config).ok());

    config = serverConfig({QuicAlpnProfile::control(), QuicAlpnProfile::control()});
    EXPECT_FALSE(QuicServerEngine::create(config).ok());

    config = serverConfig();
    config.privateKeyPem = "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n";
    EXPECT_FALSE(QuicServerEngine::create(config).ok());

    // A key that is not the certificate's.
    auto otherKey = SelfSignedCertificate::generateKeyPair();
    ASSERT_TRUE(otherKey.ok());
    config = serverConfig();
    config.privateKeyPem = otherKey->privateKey.pem();
    EXPECT_FALSE(QuicServerEngine::create(config).ok());
}

}  // namespace
}  // namespace velurio
