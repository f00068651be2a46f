// Reading inputs, seen through tarvel_lossless: which files are admitted,
// the texts for the others, and the output format chosen from a name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include "tarvel_testing.h"

using testimg::bytes;
using testimg::temp_dir;
using tt::last_error;

namespace {

// Runs small files through tarvel_lossless and checks three things after each call: the return
// value, the text from last_error and the output path. The refusal tests walk inputs that must
// return 0 and leave no output; this enum tells check_text which message such an input must
// produce. The later tests use inputs that must return 1 and check the output's format, once by
// varying the input's content and once by varying the output's name. Each test works in its own
// temp_dir, and a message has to be read before the next library call, on the thread that made the
// call.
enum class expect { cannot_read, unsupported, cannot_decode };

struct bad_input {
    const char *name;
    bytes content; // written as the file unless `special` says otherwise
    expect text;
};

// Reads the message left by the call just before it, so nothing may call the library in between.
// The first two texts are matched whole; for a decoder failure only the frame is fixed, since the
// reason inside the brackets varies.
void check_text(const std::string &path, expect e) {
    std::string t = last_error();
    switch (e) {
    case expect::cannot_read:
        EXPECT_EQ(t, "cannot read " + path + " (empty file)");
        break;
    case expect::unsupported:
        EXPECT_EQ(t, "unsupported image format: " + path);
        break;
    case expect::cannot_decode: {
        std::string head = "cannot decode " + path + " (";
        // Demands at least one character of reason: head ends in "(", so "(x)" passes and "()"
        // fails. The ASSERT leaves this function early, which also keeps back() off an empty
        // string.
        ASSERT_GT(t.size(), head.size() + 1) << t;
        EXPECT_EQ(t.substr(0, head.size()), head);
        EXPECT_EQ(t.back(), ')');
        break;
    }
    }
}

TEST(Loader, RefusedInputs) {
    // Neighbouring rows pin the edges of signature detection. FF alone is unsupported while FF D8
    // reaches the decoder; seven correct PNG bytes are unsupported, yet eight bytes with only the
    // first four correct are admitted and fail later. The truncated-png row must stay last,
    // because its content is filled in by position below.
    bad_input cases[] = {
        {"empty", {}, expect::cannot_read},
        {"one-byte", {0xFF}, expect::unsupported},
        {"one-byte-B", {'B'}, expect::unsupported},
        {"jpeg-marker-only", {0xFF, 0xD8}, expect::cannot_decode},
        {"ff-not-d8", {0xFF, 0xD9, 0, 0, 0, 0, 0, 0, 0, 0}, expect::unsupported},
        {"png-sig-7-bytes", {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A}, expect::unsupported},
        {"png-sig-8-bytes", {0x89, 'P', 'N', 'G', 0, 0, 0, 0}, expect::cannot_decode},
        {"png-sig-2-bytes", {0x89, 'P'}, expect::unsupported},
        {"bm-only", {'B', 'M'}, expect::cannot_decode},
        {"gif",
         {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0x80, 0, 0, 0,   0, 0, 255, 255,
          255, ',', 0,   0,   0,   0,   1, 0, 1, 0, 0,    2, 2, 'D', 1, 0, ';'},
         expect::unsupported},
        {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, expect::unsupported},
        {"truncated-png", {}, expect::cannot_decode},
    };
    temp_dir dir;
    // A real PNG cut after its header: admitted, then the decoder fails.
    {
        std::string full = dir / "full.png";
        testimg::write_png(full, testimg::noise(16, 16, 1));
        bytes b = testimg::read_file(full);
        // The PNG signature takes 8 bytes and the IHDR chunk 25, so 40 bytes keep those 33 and end
        // 7 bytes into the next chunk.
        b.resize(40);
        cases[sizeof cases / sizeof cases[0] - 1].content = b;
    }
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = dir / (std::string(c.name) + ".png"), out = dir / (std::string(c.name) + "-out.png");
        testimg::write_file(in, c.content);
        EXPECT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 0);
        check_text(in, c.text);
        EXPECT_FALSE(testimg::exists(out));
    }
}

TEST(Loader, NotAFile) {
    temp_dir dir;
    std::string sub = dir / "sub.png";
    // The directory carries a .png name, so its refusal has to come from what it is and not from
    // its extension.
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    // Each refusal says why, as the system would.
    const std::pair<std::string, std::string> cases[] = {
        {dir / "missing.png", "No such file or directory"},
        {sub, "Is a directory"},
        {"/dev/null", "not a regular file"},
    };
    for (const auto &[in, why] : cases) {
        SCOPED_TRACE(in);
        std::string out = dir / "out.png";
        EXPECT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 0);
        EXPECT_EQ(last_error(), "cannot read " + in + " (" + why + ")");
        EXPECT_FALSE(testimg::exists(out));
    }
}

// A FIFO nobody writes to would block a reader that opens it; the loader
// must refuse it at once.
TEST(Loader, FifoIsRefusedWithoutBlocking) {
    temp_dir dir;
    std::string fifo = dir / "pipe.png", out = dir / "out.png";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // The error text is the calling thread's own: read it on that thread.
    std::string text;
    // launch::async forces a real second thread; a deferred call would never become ready in
    // wait_for and would look like a block. The lambda writes to text by reference, so text may be
    // read only after get() or wait().
    auto call = std::async(std::launch::async, [&] {
        int rc = tarvel_lossless(fifo.c_str(), out.c_str());
        text = last_error();
        return rc;
    });
    if (call.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        // Release the blocked reader so the process can finish, then fail.
        int fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) close(fd);
        call.wait();
        FAIL() << "loading a FIFO blocked";
    }
    EXPECT_EQ(call.get(), 0);
    EXPECT_EQ(text, "cannot read " + fifo + " (not a regular file)");
}

// The content decides the input format, never the name; grey and RGB
// sources come out opaque.
TEST(Loader, ContentDecidesAndAlphaIsFull) {
    temp_dir dir;
    // The largest value is 8 * 25 + 6 * 3 = 218, so the cast to unsigned char never wraps.
    testimg::rgba grey = testimg::make(9, 7, [](int x, int y) {
        auto v = (unsigned char)(x * 25 + y * 3);
        return testimg::px{v, v, v, 255};
    });
    testimg::rgba colour = testimg::noise(9, 7, 4);
    struct ok_input {
        const char *name;
        std::function<void(const std::string &)> write;
        const char *out_ext; // "" = no extension: the input's own format
        std::string want_magic;
        int want_colour_type; // of PNG outputs; -1 for others
    } cases[] = {
        {"jpeg-named.png", [&](const std::string &p) { testimg::write_jpeg(p, colour); }, "", "jpeg", -1},
        {"png-named.jpg", [&](const std::string &p) { testimg::write_png(p, colour, 3); }, "", "png", 2},
        {"bmp-named.png", [&](const std::string &p) { testimg::write_bmp(p, colour); }, "", "bmp", -1},
        {"grey.png", [&](const std::string &p) { testimg::write_png(p, grey, 1, 8, 0); }, ".png", "png", 0},
        {"grey16.png", [&](const std::string &p) { testimg::write_png(p, grey, 1, 16, 0); }, ".png", "png", 0},
        {"rgb.png", [&](const std::string &p) { testimg::write_png(p, colour, 3, 8, 0); }, ".png", "png", 2},
        {"rgb16.png", [&](const std::string &p) { testimg::write_png(p, colour, 3, 16, 0); }, ".png", "png", 2},
        {"greyjpeg.jpg", [&](const std::string &p) { testimg::write_jpeg(p, grey, 95, 1); }, ".png", "png", 0},
        {"rgb.bmp", [&](const std::string &p) { testimg::write_bmp(p, colour); }, ".png", "png", 2},
    };
    // Numbers the outputs by row. The comparison after the loop opens out-3 and out-4, the
    // grey.png and grey16.png rows, so inserting a row before them means changing those names.
    int i = 0;
    for (auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string in = dir / c.name, out = dir / ("out-" + std::to_string(i++) + c.out_ext);
        c.write(in);
        // Without a message left by this failing call, the check for an empty text below would
        // pass even if a successful load cleared nothing.
        ASSERT_EQ(tarvel_lossless(nullptr, nullptr), 0); // leave a text behind
        ASSERT_EQ(tarvel_lossless(in.c_str(), out.c_str()), 1) << last_error();
        EXPECT_EQ(last_error(), ""); // the successful load emptied it
        EXPECT_EQ(tt::magic(out), c.want_magic);
        if (c.want_colour_type >= 0) {
            testimg::png_header h = testimg::read_png_header(out);
            EXPECT_EQ(h.colour_type, c.want_colour_type);
            EXPECT_EQ(h.bit_depth, 8);
            EXPECT_EQ(h.width, 9);
            EXPECT_EQ(h.height, 7);
        }
    }
    // 8-bit and 16-bit sources whose samples repeat in both bytes give the
    // same pixels.
    testimg::decoded g8 = testimg::read_png(dir / "out-3.png");
    testimg::decoded g16 = testimg::read_png(dir / "out-4.png");
    ASSERT_TRUE(g8.ok && g16.ok);
    EXPECT_EQ(g8.pixels, g16.pixels);
    // The decoded grey PNG has one sample per pixel and the source four, hence i * 4. For i = 10,
    // x and y are both 1 and the two sides hold 28.
    for (int i = 0; i < 9 * 7; ++i) EXPECT_EQ(g8.pixels[i], grey.pixels[i * 4]) << i;
}

// The output name's extension picks the format; otherwise the input's own.
TEST(OutputFormat, NamedByExtension) {
    temp_dir dir;
    std::string png_in = dir / "in.png", jpg_in = dir / "in.jpg", bmp_in = dir / "in.bmp";
    testimg::rgba img = testimg::noise(6, 5, 9);
    testimg::write_png(png_in, img);
    testimg::write_jpeg(jpg_in, img);
    testimg::write_bmp(bmp_in, img);
    // Gives one case a directory with a dot in its name: "out.d/photo" has no extension of its
    // own, so the input's format must be used.
    ASSERT_EQ(mkdir((dir / "out.d").c_str(), 0755), 0);
    struct named {
        const std::string &in;
        const char *out;
        const char *want;
    } cases[] = {
        {png_in, "a.JPG", "jpeg"},       {png_in, "b.Jpeg", "jpeg"},
        {png_in, "c.jpeg", "jpeg"},      {jpg_in, "d.PNG", "png"},
        {jpg_in, "e.BmP", "bmp"},        {png_in, "f.bmp", "bmp"},
        {png_in, "photo", "png"},        {jpg_in, "photo2", "jpeg"},
        {bmp_in, "photo3", "bmp"},       {png_in, "g.", "png"},
        {png_in, "h.jpe", "png"},        {png_in, "i.jfif", "png"},
        {bmp_in, "j.tif", "bmp"},        {jpg_in, "k.gif", "jpeg"},
        {png_in, "l.png.bak", "png"},    {png_in, "archive.tar.bmp", "bmp"},
        {jpg_in, "out.d/photo", "jpeg"}, {bmp_in, ".png", "png"},
        {png_in, "m.jpg ", "png"},       {png_in, "photo.webp", "webp"},
        {bmp_in, "n.WebP", "webp"},      {jpg_in, "o.AVIF", "avif"},
        {png_in, "p.avif", "avif"},      {png_in, "q.avifs", "png"},
    };
    // The rows show that letter case is ignored and that the last dot counts: "archive.tar.bmp"
    // gives bmp. Near misses such as "h.jpe", "q.avifs" or "m.jpg " with its trailing space fall
    // back to the input's format, while a bare ".png" still counts as an extension.
    for (auto &c : cases) {
        SCOPED_TRACE(c.out);
        std::string out = dir / c.out;
        ASSERT_EQ(tarvel_lossless(c.in.c_str(), out.c_str()), 1) << last_error();
        EXPECT_EQ(tt::magic(out), c.want);
    }
}

} // namespace
