#include "core/backup/crypto.h"
#include "core/backup/destination.h"
#include "core/backup/health.h"
#include "core/backup/s3_destination.h"
#include "core/backup/sigv4.h"
#include "core/platform/sha256.h"
#include "tests/support/test_env.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <cstring>
#include <random>

using namespace kx;

namespace {

std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng());
    return s;
}

constexpr size_t C = TreskCrypto::kChunkSize;
constexpr size_t H = TreskCrypto::kHeaderSize;
constexpr size_t T = TreskCrypto::kTagSize;

} // namespace

TEST(Sealing, RoundTripsAtChunkEdgesAndMatchesTheRandomAccessReader) {
    TreskCrypto crypto(SymmetricKey::generate());
    test::TempDir dir;
    for (size_t size : {size_t(0), size_t(1), C - 1, C, C + 1, 3 * C + 17}) {
        std::string plain = randomBytes(size, static_cast<unsigned>(size));
        std::string sealed = crypto.seal(plain, "kelvara/jorin/tresk.db");
        ASSERT_EQ(sealed.size(), TreskCrypto::sealedSize(size));
        EXPECT_EQ(crypto.open(sealed, "kelvara/jorin/tresk.db"), plain) << size;

        // The reader produces the same bytes in any order, so a resumed upload
        // can make any part again; re-sealing with the same nonce is identical.
        test::writeAll(dir / "plain", plain);
        StreamNonce nonce = TreskCrypto::nonceOf(sealed);
        TreskCrypto::SealingReader reader(crypto, dir / "plain", "kelvara/jorin/tresk.db", nonce);
        ASSERT_EQ(reader.size(), sealed.size());
        std::string again(sealed.size(), '\0');
        size_t step = 777777;
        for (size_t off = (sealed.size() / step) * step;; off -= step) {
            size_t n = std::min(step, sealed.size() - off);
            reader.read(off, reinterpret_cast<unsigned char*>(again.data() + off), n);
            if (off == 0) break;
        }
        EXPECT_EQ(again, sealed) << size;
    }
}

TEST(Sealing, ReadsThatGoOnInAnyPieceSizeSealInPlaceAndHashWhatWasReadOnce) {
    TreskCrypto crypto(SymmetricKey::generate());
    test::TempDir dir;
    const std::string name = "kelvara/jorin/objects/abc";
    for (size_t size : {size_t(0), size_t(1), C - 1, C, C + 1, 3 * C + 17}) {
        const std::string plain = randomBytes(size, static_cast<unsigned>(size) + 5);
        const std::string sealed = crypto.seal(plain, name);
        test::writeAll(dir / "plain", plain);
        const StreamNonce nonce = TreskCrypto::nonceOf(sealed);
        for (size_t piece : {size_t(16), size_t(4093), size_t(128 * 1024 + 3), C + T, sealed.size()}) {
            if (piece == 16 && size > 2 * C) continue;
            TreskCrypto::SealingReader reader(crypto, dir / "plain", name, nonce, true);
            std::string again(sealed.size(), '\0');
            for (size_t off = 0; off < sealed.size(); off += piece)
                reader.read(off, reinterpret_cast<unsigned char*>(again.data() + off),
                            std::min(piece, sealed.size() - off));
            EXPECT_EQ(again, sealed) << size << " in pieces of " << piece;
            EXPECT_EQ(reader.plainSha256(), Sha256::hexOf(plain)) << size << " in pieces of " << piece;
        }
    }

    // A range asked for again (a retried request) reads the file twice, and a
    // part started further on skips some: neither vouches for the plaintext.
    const std::string plain = randomBytes(3 * C + 17, 11);
    const std::string sealed = crypto.seal(plain, name);
    test::writeAll(dir / "plain", plain);
    auto readRange = [&](TreskCrypto::SealingReader& r, size_t off, size_t n) {
        std::string out(n, '\0');
        r.read(off, reinterpret_cast<unsigned char*>(out.data()), n);
        EXPECT_EQ(out, sealed.substr(off, n)) << off << "+" << n;
    };
    {
        TreskCrypto::SealingReader reader(crypto, dir / "plain", name, TreskCrypto::nonceOf(sealed), true);
        readRange(reader, 0, C);
        readRange(reader, 1000, 5000); // again, inside the chunk being sealed in place
        readRange(reader, C, sealed.size() - C);
        EXPECT_EQ(reader.plainSha256(), "");
    }
    {
        TreskCrypto::SealingReader reader(crypto, dir / "plain", name, TreskCrypto::nonceOf(sealed), true);
        readRange(reader, 0, C + 500);
        readRange(reader, 2 * C + 100, 300); // ahead, in another chunk, then on where the first read ended
        readRange(reader, C + 500, sealed.size() - C - 500);
        EXPECT_EQ(reader.plainSha256(), "");
    }
    {
        TreskCrypto::SealingReader reader(crypto, dir / "plain", name, TreskCrypto::nonceOf(sealed), true);
        readRange(reader, 2 * (C + T) + H, sealed.size() - 2 * (C + T) - H);
        EXPECT_EQ(reader.plainSha256(), "");
    }
}

TEST(Sealing, OpensFedInAnyPieceSizeAndChecksWithoutKeepingThePlaintext) {
    TreskCrypto crypto(SymmetricKey::generate());
    const std::string name = "kelvara/jorin/objects/abc";
    const std::string plain = randomBytes(3 * C + 17, 12);
    const std::string sealed = crypto.seal(plain, name);
    auto feedAll = [&](const std::string& bytes, size_t piece, bool keep) {
        std::string out;
        std::function<void(const unsigned char*, size_t)> sink;
        if (keep) sink = [&](const unsigned char* p, size_t n) { out.append(reinterpret_cast<const char*>(p), n); };
        TreskCrypto::Opener opener(crypto, name, bytes.size(), sink);
        for (size_t off = 0; off < bytes.size(); off += piece)
            opener.feed(reinterpret_cast<const unsigned char*>(bytes.data() + off),
                        std::min(piece, bytes.size() - off));
        opener.finish();
        return out;
    };
    for (size_t piece : {size_t(7), size_t(T), size_t(T + 1), size_t(128 * 1024), C + T + 5, sealed.size()}) {
        EXPECT_EQ(feedAll(sealed, piece, true), plain) << piece;
        EXPECT_NO_THROW(feedAll(sealed, piece, false)) << piece;
    }
    // Without a sink every chunk must still authenticate, the last tag included.
    for (size_t pos : {H + 3, H + 2 * (C + T) + 10, sealed.size() - 1}) {
        std::string bad = sealed;
        bad[pos] ^= 0x04;
        EXPECT_THROW(feedAll(bad, 128 * 1024, false), SealError) << pos;
        EXPECT_THROW(feedAll(bad, 777, true), SealError) << pos;
    }
    TreskCrypto::Opener cut(crypto, name, sealed.size(), {});
    cut.feed(reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size() - 1);
    EXPECT_THROW(cut.finish(), SealError);
}

TEST(Sealing, FreshSealingsNeverShareANonce) {
    TreskCrypto crypto(SymmetricKey::generate());
    std::string a = crypto.seal("same", "n"), b = crypto.seal("same", "n");
    EXPECT_NE(TreskCrypto::nonceOf(a), TreskCrypto::nonceOf(b));
    EXPECT_NE(a, b);
}

TEST(Sealing, TamperingTruncationReorderingAndMovesAreRefused) {
    TreskCrypto crypto(SymmetricKey::generate());
    std::string plain = randomBytes(3 * C + 100, 9);
    const std::string name = "kelvara/jorin/objects/abc";
    std::string sealed = crypto.seal(plain, name);

    for (size_t pos : {size_t(3), size_t(30), size_t(44), H + 5, H + C + T + 9, sealed.size() - 1}) {
        std::string bad = sealed;
        bad[pos] ^= 0x01;
        EXPECT_THROW(crypto.open(bad, name), SealError) << "flipped byte at " << pos;
    }
    // Cut off at a chunk boundary (the last whole chunk lacks the final flag) and mid-chunk.
    EXPECT_THROW(crypto.open(sealed.substr(0, H + 3 * (C + T)), name), SealError);
    EXPECT_THROW(crypto.open(sealed.substr(0, sealed.size() - 10), name), SealError);
    EXPECT_THROW(crypto.open(sealed.substr(0, 20), name), SealError);
    EXPECT_THROW(crypto.open(sealed + "x", name), SealError);
    // Two chunks swapped.
    std::string swapped = sealed;
    std::copy(sealed.begin() + H, sealed.begin() + H + C + T, swapped.begin() + H + C + T);
    std::copy(sealed.begin() + H + C + T, sealed.begin() + H + 2 * (C + T), swapped.begin() + H);
    EXPECT_THROW(crypto.open(swapped, name), SealError);
    // The same bytes stored under another name.
    EXPECT_THROW(crypto.open(sealed, "kelvara/jorin/objects/abd"), SealError);
    // Nothing leaked into a sink before the failure of a damaged first chunk.
    std::string bad = sealed;
    bad[H + 1] ^= 0x40;
    std::string got;
    size_t pos = 0;
    EXPECT_THROW(crypto.openStream(
                     [&](unsigned char* b, size_t n) {
                         std::memcpy(b, bad.data() + pos, n);
                         pos += n;
                     },
                     bad.size(), name,
                     [&](const unsigned char* p, size_t n) { got.append(reinterpret_cast<const char*>(p), n); }),
                 SealError);
    EXPECT_TRUE(got.empty());
}

TEST(Sealing, TheKeyIdFindsALegacyKeyAndAnUnknownKeyIsNamedByIdOnly) {
    SymmetricKey old = SymmetricKey::generate();
    std::string sealed = TreskCrypto(old).seal("written with the old key", "x");
    TreskCrypto current(SymmetricKey::generate(), {old});
    EXPECT_EQ(current.open(sealed, "x"), "written with the old key");
    TreskCrypto stranger(SymmetricKey::generate());
    try {
        stranger.open(sealed, "x");
        FAIL();
    } catch (const SealError& e) {
        EXPECT_NE(std::string(e.what()).find(old.keyId()), std::string::npos);
    }
}

// AWS's published Signature Version 4 examples for S3 (example credentials).
TEST(SigV4, MatchesAwsPublishedExamples) {
    sigv4::Credentials cred{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "us-east-1", "s3"};
    const std::string date = "20130524T000000Z";
    const std::string emptyHash = Sha256::hexOf("");

    sigv4::Request get;
    get.method = "GET";
    get.encodedPath = "/test.txt";
    get.payloadHash = emptyHash;
    get.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                   {"Range", "bytes=0-9"},
                   {"x-amz-content-sha256", emptyHash},
                   {"x-amz-date", date}};
    EXPECT_EQ(sigv4::authorization(get, cred, date),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date,"
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");

    sigv4::Request put;
    put.method = "PUT";
    put.encodedPath = "/" + sigv4::uriEncode("test$file.text", true);
    put.payloadHash = Sha256::hexOf("Welcome to Amazon S3.");
    EXPECT_EQ(put.payloadHash, "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072");
    put.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                   {"Date", "Fri, 24 May 2013 00:00:00 GMT"},
                   {"x-amz-content-sha256", put.payloadHash},
                   {"x-amz-date", date},
                   {"x-amz-storage-class", "REDUCED_REDUNDANCY"}};
    EXPECT_EQ(sigv4::authorization(put, cred, date),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=date;host;x-amz-content-sha256;x-amz-date;x-amz-storage-class,"
              "Signature=98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd");

    sigv4::Request lifecycle;
    lifecycle.method = "GET";
    lifecycle.encodedPath = "/";
    lifecycle.query = {{"lifecycle", ""}};
    lifecycle.payloadHash = emptyHash;
    lifecycle.headers = {{"Host", "examplebucket.s3.amazonaws.com"},
                         {"x-amz-content-sha256", emptyHash},
                         {"x-amz-date", date}};
    EXPECT_EQ(sigv4::authorization(lifecycle, cred, date),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
              "Signature=fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543");

    sigv4::Request list = lifecycle;
    list.query = {{"prefix", "J"}, {"max-keys", "2"}}; // given unsorted on purpose
    EXPECT_EQ(sigv4::authorization(list, cred, date),
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request,"
              "SignedHeaders=host;x-amz-content-sha256;x-amz-date,"
              "Signature=34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7");
}

TEST(Inputs, BucketRegionAccountAndKeysAreCheckedBeforeTheyReachAUrl) {
    for (const char* ok : {"kelvara-backups", "abc", "my.bucket.2"}) EXPECT_NO_THROW(checkBucketName(ok)) << ok;
    for (const char* bad : {"", "ab", "Has-Caps", "bucket/evil", "bucket?x=1", "a..b", "-lead", "trail-", "192.168.1.1",
                            "spa ce", "bucket#frag", "b@d"})
        EXPECT_THROW(checkBucketName(bad), BackupError) << bad;
    EXPECT_NO_THROW(checkRegion("us-east-1"));
    EXPECT_NO_THROW(checkRegion("auto"));
    for (const char* bad : {"", "us east", "us-east-1.evil.com", "US-EAST-1", "x/y", "-a"})
        EXPECT_THROW(checkRegion(bad), BackupError) << bad;
    EXPECT_THROW(checkAccountID("abc.evil.com/"), BackupError);
    EXPECT_THROW(checkAccountID(""), BackupError);
    EXPECT_THROW(checkAccessKeyID("AKID\r\nX-Injected: 1"), BackupError);
    EXPECT_THROW(S3Destination::awsS3("us-east-1", "AKID", "secret", "bad/bucket", false), BackupError);
    EXPECT_THROW(S3Destination::cloudflareR2("acct.evil.com", "AKID", "secret", "bucket"), BackupError);
    EXPECT_THROW(S3Destination::compatible("http://example.com", "us-east-1", "AKID", "secret", "bucket"), BackupError);
    EXPECT_THROW(S3Destination::compatible("https://host/path?q", "us-east-1", "AKID", "secret", "bucket"),
                 BackupError);
    EXPECT_NO_THROW(S3Destination::compatible("http://127.0.0.1:9000", "us-east-1", "AKID", "secret", "bucket"));
    // Plain http is for loopback by address, not by name: a name that merely
    // starts like a loopback address (and here resolves nowhere) is refused.
    EXPECT_NO_THROW(S3Destination::compatible("http://localhost:9000", "us-east-1", "AKID", "secret", "bucket"));
    EXPECT_NO_THROW(S3Destination::compatible("http://[::1]:9000", "us-east-1", "AKID", "secret", "bucket"));
    EXPECT_NO_THROW(S3Destination::compatible("http://127.8.9.10", "us-east-1", "AKID", "secret", "bucket"));
    for (const char* bad :
         {"http://127.evil.example", "http://127.0.0.1.evil.example:9000", "http://[::1", "http://128.0.0.1:9000"})
        EXPECT_THROW(S3Destination::compatible(bad, "us-east-1", "AKID", "secret", "bucket"), BackupError) << bad;
    EXPECT_NO_THROW(S3Destination::compatible("https://127.evil.example", "us-east-1", "AKID", "secret", "bucket"));
    try {
        S3Destination::awsS3("us-east-1", "AKID", "has space secret", "bucket", false);
        FAIL();
    } catch (const BackupError& e) {
        EXPECT_EQ(std::string(e.what()).find("has space"), std::string::npos); // the secret is never quoted
    }
    auto aws = S3Destination::awsS3("eu-west-2", "AKID", "secret", "my-bucket", true);
    EXPECT_EQ(aws.settings().host, "my-bucket.s3.eu-west-2.amazonaws.com");
    EXPECT_FALSE(aws.canReadBackData());
    auto r2 = S3Destination::cloudflareR2("0123ABCD", "AKID", "secret", "bucket");
    EXPECT_EQ(r2.settings().host, "0123abcd.r2.cloudflarestorage.com");
    EXPECT_EQ(r2.settings().region, "auto");
}

TEST(Inputs, RemoteAndOwnerNamesWithUnsafeComponentsAreRefused) {
    for (const char* ok : {"jorin/tresk.db", "kelvara/a b/objects/x", "ü/tresk.db"})
        EXPECT_NO_THROW(checkRemoteName(ok)) << ok;
    for (std::string bad : {std::string(""), std::string("/abs/tresk.db"), std::string("a//b"), std::string("a/./b"),
                            std::string("../x"), std::string("a/.."), std::string("a\\b"), std::string("a\0b", 3),
                            std::string("a/\nb"), std::string("trailing/")})
        EXPECT_THROW(checkRemoteName(bad), BackupError) << bad;

    EXPECT_EQ(ownerRecordKey("jorin"), "jorin");
    EXPECT_EQ(ownerRecordKey("  jorin "), "jorin");
    EXPECT_EQ(ownerRecordKey("family/jorin"), ownerRecordKey("family_jorin"));
    EXPECT_EQ(ownerRecordKey("a b"), "a%20b");
    EXPECT_EQ(ownerRecordKey("a \t b\n"), "a%20b"); // white space as the owner rules normalise it
    for (std::string bad : {std::string(""), std::string("  "), std::string("."), std::string(".."),
                            std::string("a\\b"), std::string("a\0b", 3)})
        EXPECT_THROW(ownerRecordKey(bad), BackupError) << bad;
}

// The sealed chunks are exactly libsodium's XChaCha20-Poly1305 (IETF), so any
// libsodium build can open them.
TEST(Sealing, ChunksAreLibsodiumXChaCha20Poly1305) {
    SymmetricKey key = SymmetricKey::generate();
    TreskCrypto crypto(key);
    std::string plain = randomBytes(C + 1000, 77);
    const std::string name = "kelvara/x";
    std::string sealed = crypto.seal(plain, name);
    for (uint64_t i = 0; i < 2; ++i) {
        size_t n = i == 0 ? C : 1000;
        std::vector<unsigned char> ad(H + 9 + name.size());
        std::memcpy(ad.data(), sealed.data(), H);
        for (int b = 0; b < 8; ++b) ad[H + b] = static_cast<unsigned char>(i >> (8 * b));
        ad[H + 8] = i == 1 ? 1 : 0;
        std::memcpy(ad.data() + H + 9, name.data(), name.size());
        unsigned char nonce[24];
        std::memcpy(nonce, sealed.data() + 24, 16);
        for (int b = 0; b < 8; ++b) nonce[16 + b] = static_cast<unsigned char>(i >> (8 * b));
        std::vector<unsigned char> out(n);
        unsigned long long outLen = 0;
        const auto* chunk = reinterpret_cast<const unsigned char*>(sealed.data() + H + i * (C + T));
        ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_decrypt(out.data(), &outLen, nullptr, chunk, n + T, ad.data(),
                                                             ad.size(), nonce, key.data()),
                  0);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(out.data()), outLen), plain.substr(i * C, n));
    }
}
