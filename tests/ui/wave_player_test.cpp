// The new-mail sound: the default sound when the file cannot be played, the file otherwise;
// never blocking, also without any audio device.
#include <gtest/gtest.h>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtEndian>

#include "measure.h"
#include "temp_dir.h"
#include "ui/wave_player.h"

namespace tallyhawk::test {
namespace {

using Outcome = QtWavePlayer::Outcome;

// A short 8 kHz mono 16-bit PCM wave file of silence.
std::string tinyWave() {
    const quint32 samples = 800;
    const quint32 dataBytes = samples * 2;
    std::string w = "RIFF";
    auto u32 = [&w](quint32 v) {
        char b[4];
        qToLittleEndian(v, b);
        w.append(b, 4);
    };
    auto u16 = [&w](quint16 v) {
        char b[2];
        qToLittleEndian(v, b);
        w.append(b, 2);
    };
    u32(36 + dataBytes);
    w += "WAVEfmt ";
    u32(16);
    u16(1);      // PCM
    u16(1);      // mono
    u32(8000);   // sample rate
    u32(16000);  // bytes per second
    u16(2);      // block align
    u16(16);     // bits per sample
    w += "data";
    u32(dataBytes);
    w.append(dataBytes, '\0');
    return w;
}

// Lets the player's background work run for a while without waiting on it.
void pump(int ms) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

#ifdef __linux__
// The multimedia libraries come with the sound module, loaded for the first file to play: a
// program that gives no sound, or only the default one, does without them.
TEST(WavePlayer, TheMultimediaLibrariesAreMappedOnlyForAFileToPlay) {
    if (libraryMapped("libQt6Multimedia.so")) {
        GTEST_SKIP() << "an earlier test in this process has played a file";
    }
    TempDir dir;
    writeFile(dir.file("ding.wav"), tinyWave());
    QtWavePlayer player;
    player.play(dir.file("missing.wav"));
    EXPECT_FALSE(libraryMapped("libQt6Multimedia.so"));
    EXPECT_FALSE(libraryMapped("libQt6Network.so"));
    player.play(dir.file("ding.wav"));
    EXPECT_TRUE(libraryMapped("libQt6Multimedia.so"));
    EXPECT_TRUE(libraryMapped("libtallyhawk-sound.so"));
    // Decoded before the test ends: the toolkit's decoder thread, cut short by the exit, would
    // leave its objects behind for the leak checker.
    QElapsedTimer t;
    t.start();
    while (player.lastOutcome() == Outcome::Loading && t.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}
#endif

TEST(WavePlayer, UnplayableFilesGiveTheDefaultSoundAtOnce) {
    TempDir dir;
    writeFile(dir.file("noise.wav"), std::string(4096, '\x5a'));
    writeFile(dir.file("empty.wav"), "");
    std::string truncated = tinyWave().substr(0, 20);
    writeFile(dir.file("short.wav"), truncated);
    std::filesystem::create_directory(dir.path() / "folder.wav");
    const std::string cases[] = {dir.file("missing.wav"), dir.file("noise.wav"),
                                 dir.file("empty.wav"), dir.file("folder.wav"), ""};
    for (const std::string& file : cases) {
        SCOPED_TRACE(file);
        QtWavePlayer player;
        QSignalSpy spy(&player, &QtWavePlayer::outcomeChanged);
        QElapsedTimer t;
        t.start();
        player.play(file);
        EXPECT_LT(t.elapsed(), 1000);
        EXPECT_EQ(player.lastOutcome(), Outcome::DefaultSound);
        ASSERT_EQ(spy.count(), 1);
        EXPECT_EQ(spy.at(0).at(0).value<Outcome>(), Outcome::DefaultSound);
    }
}

TEST(WavePlayer, ABadWaveBodyFallsBackOnceDecodingFails) {
    TempDir dir;
    // The header says wave, the rest is not.
    writeFile(dir.file("fake.wav"), tinyWave().substr(0, 12) + std::string(64, '\x01'));
    QtWavePlayer player;
    player.play(dir.file("fake.wav"));
    EXPECT_EQ(player.lastOutcome(), Outcome::Loading);  // returned before decoding
    QElapsedTimer t;
    t.start();
    while (player.lastOutcome() == Outcome::Loading && t.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    EXPECT_EQ(player.lastOutcome(), Outcome::DefaultSound);
}

TEST(WavePlayer, AGoodFileIsPlayedWithoutBlockingAndCanBeReplaced) {
    TempDir dir;
    writeFile(dir.file("ding.wav"), tinyWave());
    QtWavePlayer player;
    QElapsedTimer t;
    t.start();
    player.play(dir.file("ding.wav"));
    EXPECT_LT(t.elapsed(), 1000);
    EXPECT_EQ(player.lastOutcome(), Outcome::Loading);
    t.restart();
    while (player.lastOutcome() == Outcome::Loading && t.elapsed() < 5000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // With or without an audio device the file itself is taken, not the default sound.
    EXPECT_EQ(player.lastOutcome(), Outcome::PlayingFile);
    player.play(dir.file("ding.wav"));  // replaces the first, no crash on the old one
    player.play(dir.file("missing.wav"));
    EXPECT_EQ(player.lastOutcome(), Outcome::DefaultSound);
    pump(300);
    EXPECT_EQ(player.lastOutcome(), Outcome::DefaultSound);  // the dropped file reports nothing
}

}  // namespace
}  // namespace tallyhawk::test
