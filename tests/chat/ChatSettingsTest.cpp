// What the chat remembers between starts (URL, user and nickname, never the password) in its
// settings file, and the start that the command line's options make without any dialog.

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QSettings>
#include <memory>
#include <string>
#include <vector>

#include "chat/ChatRoomsFrm.h"
#include "korvan/context/KRConnectionFactory.h"
#include "tests/chat/ChatTestSupport.h"

namespace korvan::chat::test {
namespace {

const QString ExampleTopic = QStringLiteral("ExampleTopic");

// A settings file of the test alone, removed again at the end.
class TTestSettings {
 public:
  TTestSettings()
      : FPath(QString::fromStdString(::testing::TempDir()) + Unique(QStringLiteral("chat")) +
              QStringLiteral(".ini")) {}
  ~TTestSettings() { QFile::remove(FPath); }
  TTestSettings(const TTestSettings&) = delete;
  TTestSettings& operator=(const TTestSettings&) = delete;

  [[nodiscard]] std::unique_ptr<QSettings> Open() const {
    return std::make_unique<QSettings>(FPath, QSettings::IniFormat);
  }
  [[nodiscard]] QByteArray Content() const {
    QFile file(FPath);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
  }

 private:
  QString FPath;
};

TEST(ChatSettings, UrlUserAndNicknameSurviveARestartButThePasswordIsNeverStored) {
  const TTestSettings file;
  const QString nickname = Unique(QStringLiteral("Alice"));
  {
    const auto settings = file.Open();
    TChatOptions options;
    options.Settings = settings.get();
    const TChat first = OpenChat(nickname, MainBrokerUrl(), options);
    ASSERT_TRUE(first->IsConnected());
    // A first start shows the chat's defaults.
    EXPECT_EQ(first.Log->ConnectionDialogURLs,
              std::vector<std::string>{"stomp://127.0.0.1?connect.heart-beat=10000,5000"});
    EXPECT_EQ(first.Log->ConnectionDialogUsers, std::vector<std::string>{""});
    EXPECT_EQ(first.Log->Prompts,
              QStringList{QStringLiteral("Enter nickname|Your nickname:|Nick")});
  }
  const QByteArray stored = file.Content();
  EXPECT_TRUE(stored.contains(QByteArray::fromStdString(MainBrokerUrl()))) << stored.toStdString();
  EXPECT_TRUE(stored.contains(nickname.toUtf8())) << stored.toStdString();
  EXPECT_FALSE(stored.contains("secret")) << stored.toStdString();  // the dialog's password

  // The restart: the dialog and the prompt start with what the first run used.
  const auto settings = file.Open();
  TChatOptions options;
  options.Settings = settings.get();
  const QString renamed = Unique(QStringLiteral("Alicia"));
  const TChat second = OpenChat(renamed, MainBrokerUrl(), options);
  ASSERT_TRUE(second->IsConnected());
  EXPECT_EQ(second.Log->ConnectionDialogURLs, std::vector<std::string>{MainBrokerUrl()});
  EXPECT_EQ(second.Log->ConnectionDialogUsers, std::vector<std::string>{"user"});
  EXPECT_EQ(second.Log->Prompts,
            QStringList{QStringLiteral("Enter nickname|Your nickname:|") + nickname});
  EXPECT_EQ(settings->value(QStringLiteral("chat/nickname")).toString(), renamed);
}

// The command line's URL, credentials and nickname: no dialog, no prompt. A URL the library
// refuses is shown, and Connect... offers the dialog to mend it.
TEST(ChatSettings, OptionsStartTheChatWithoutDialogs) {
  const QString nickname = Unique(QStringLiteral("Carol"));
  TChatOptions options;
  options.BrokerURL = MainBrokerUrl();
  options.UserName = "carol";
  options.Password = "carols-secret";
  options.Nickname = nickname;
  const TChat carol = OpenChat(QString(), MainBrokerUrl(), options);
  ASSERT_TRUE(carol->IsConnected()) << carol.Log->Errors.join(u'\n').toStdString();
  EXPECT_EQ(carol.Log->ConnectionDialogURLs, std::vector<std::string>());
  EXPECT_EQ(carol.Log->Prompts, QStringList());
  EXPECT_EQ(carol->GetNickname(), nickname);
  EXPECT_EQ(carol->GetBrokerURLText(), MainBrokerUrl());
  EXPECT_EQ(carol->StatusText->text(), ConnectedStatus(nickname, 1));
  EXPECT_TRUE(WaitForLine(*carol.Form, EnteredLine(ExampleTopic, nickname)));

  std::string refusal = "<no exception>";
  try {
    (void)TKRConnectionFactory("user", "secret", "http://127.0.0.1").CreateContext();
  } catch (const std::exception& error) {
    refusal = error.what();
  }
  ASSERT_NE(refusal, "<no exception>");
  options.BrokerURL = "http://127.0.0.1";
  const TChat refused = OpenChat(nickname, MainBrokerUrl(), options);
  EXPECT_FALSE(refused->IsConnected());
  EXPECT_EQ(refused.Log->Errors, QStringList{QString::fromStdString(refusal)});
  EXPECT_FALSE(refused->ButtonConnect->isHidden());
  // Connect... goes on with the dialog, which shows the URL and why it failed.
  refused->ButtonConnect->click();
  ASSERT_TRUE(WaitForConnect(*refused.Form));
  EXPECT_EQ(refused.Log->ConnectionDialogURLs, std::vector<std::string>{"http://127.0.0.1"});
  EXPECT_EQ(refused.Log->ConnectionDialogErrors, QStringList{QString::fromStdString(refusal)});
  ASSERT_TRUE(refused->IsConnected());
  EXPECT_EQ(refused.Log->Prompts, QStringList());  // the command line's nickname
  EXPECT_EQ(refused->GetNickname(), nickname);
}

}  // namespace
}  // namespace korvan::chat::test
