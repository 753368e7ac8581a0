#include "ov/core/agent/user_content.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ov/base/crypto.hpp"
#include "ov/base/json.hpp"
#include "ov/base/paths.hpp"
#include "ov/testing/temp_dir.hpp"

namespace ov::core {
namespace {

using session::Attachment;

void user_content_write(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

Attachment user_content_attachment(std::string name, std::string mime,
                                   std::optional<std::string> source = std::nullopt) {
  Attachment a;
  a.name = std::move(name);
  a.mime_type = std::move(mime);
  a.source = std::move(source);
  return a;
}

std::string user_content_dump(const nlohmann::json& value) { return ov::json::dump(value); }

// A temporary data directory with the session's attachment folder and a workspace beside it.
class UserContentTest : public ::testing::Test {
 protected:
  ov::testing::TempDataDir data;
  std::filesystem::path folder = ov::attachments_dir_for("s1");
  std::filesystem::path workspace = data / "workspace";
  std::filesystem::path outside = data / "outside";
  AttachmentReadScope scope;

  void SetUp() override {
    std::filesystem::create_directories(folder);
    std::filesystem::create_directories(workspace);
    std::filesystem::create_directories(outside);
    scope = attachment_read_scope("s1", {workspace});
  }
};

TEST_F(UserContentTest, PastedTextAloneStaysAPlainString) {
  user_content_write(folder / "paste-1.txt", std::string(1234, 'x'));
  Attachment a = user_content_attachment("paste-1.txt", "text/plain", "pasted_text");
  a.file_path = (folder / "paste-1.txt").string();
  const auto content = build_user_content(ApiType::Anthropic, "Summarise", {a}, 100000, scope);
  ASSERT_TRUE(content.is_string());
  EXPECT_EQ(content.get<std::string>(),
            "Summarise\n\n<file name=\"paste-1.txt\" path=\"" + *a.file_path +
                "\" source=\"pasted_text\" size_bytes=\"1234\">\n[Pasted text was saved as a session attachment. Use "
                "the read tool with this path to inspect the full content when needed.]\n</file>");
  Attachment no_path = user_content_attachment("p", "text/plain", "pasted_text");
  EXPECT_EQ(build_user_content(ApiType::Anthropic, "hi", {no_path}, 100000, scope), "hi");
}

TEST_F(UserContentTest, ImagePartsInEachShape) {
  Attachment png = user_content_attachment("a.png", "image/png");
  png.data = "iVBORw0KGgo=";
  struct Case {
    ApiType api;
    const char* json;
  };
  const Case cases[] = {
      {ApiType::OpenaiChat,
       R"([{"image_url":{"url":"data:image/png;base64,iVBORw0KGgo="},"type":"image_url"},{"text":"see","type":"text"}])"},
      {ApiType::Anthropic,
       R"([{"source":{"data":"iVBORw0KGgo=","media_type":"image/png","type":"base64"},"type":"image"},)"
       R"({"text":"see","type":"text"}])"},
      {ApiType::OpenaiResponses,
       R"([{"image_url":"data:image/png;base64,iVBORw0KGgo=","type":"input_image"},{"text":"see","type":"input_text"}])"},
      {ApiType::Codex,
       R"([{"image_url":"data:image/png;base64,iVBORw0KGgo=","type":"input_image"},{"text":"see","type":"input_text"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(user_content_dump(build_user_content(c.api, "see", {png}, 100000, scope)), c.json);
  }
  EXPECT_EQ(user_content_dump(build_user_content(ApiType::OpenaiChat, "no attachments", {}, 100000, scope)),
            R"("no attachments")");
}

TEST_F(UserContentTest, UnreadableImageIsSkippedAndTheRestStays) {
  Attachment lost = user_content_attachment("lost.png", "image/png");
  Attachment ok = user_content_attachment("ok.png", "image/png");
  user_content_write(folder / "ok.png", "PNGDATA");
  ok.file_path = (folder / "ok.png").string();
  EXPECT_EQ(user_content_dump(build_user_content(ApiType::OpenaiChat, "two", {lost, ok}, 100000, scope)),
            R"([{"image_url":{"url":"data:image/png;base64,)" + ov::crypto::base64_encode("PNGDATA") +
                R"("},"type":"image_url"},{"text":"two","type":"text"}])");
  try {
    (void)attachment_image_base64(lost, scope);
    FAIL() << "no error";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "Attachment 'lost.png' has neither data nor file_path");
  }
}

// The file behind an attachment is read only when it is a regular file of bounded size whose
// real location is inside the session's attachment folder or a workspace root.
TEST_F(UserContentTest, AttachmentFilesAreConfinedBoundedAndRegular) {
  user_content_write(folder / "in.png", "inside");
  user_content_write(workspace / "ws.png", "workspace");
  user_content_write(outside / "secret.png", "secret");
  std::filesystem::create_symlink(outside / "secret.png", folder / "escape.png");
  std::filesystem::create_symlink(folder / "in.png", workspace / "link-in.png");
  std::filesystem::create_directories(folder / "dir.png");
  ASSERT_EQ(::mkfifo((folder / "fifo.png").c_str(), 0600), 0);
  AttachmentReadScope small = scope;
  small.max_file_bytes = 6;
  user_content_write(folder / "big.png", "1234567");

  struct Case {
    const char* name;
    std::filesystem::path path;
    const AttachmentReadScope* scope;
    std::optional<std::string> bytes;  // nothing: refused
    const char* error;
  };
  const Case cases[] = {
      {"inside the folder", folder / "in.png", &scope, "inside", ""},
      {"inside a workspace", workspace / "ws.png", &scope, "workspace", ""},
      {"link that stays inside", workspace / "link-in.png", &scope, "inside", ""},
      {"exactly at the cap", folder / "in.png", &small, "inside", ""},
      {"link escaping the folder", folder / "escape.png", &scope, std::nullopt,
       "attachment is outside the session's attachment folder and workspace roots"},
      {"file outside", outside / "secret.png", &scope, std::nullopt,
       "attachment is outside the session's attachment folder and workspace roots"},
      {"dot-dot out of the folder", folder / ".." / ".." / "outside" / "secret.png", &scope, std::nullopt,
       "attachment is outside the session's attachment folder and workspace roots"},
      {"directory", folder / "dir.png", &scope, std::nullopt, "attachment is not a regular file"},
      {"fifo", folder / "fifo.png", &scope, std::nullopt, "attachment is not a regular file"},
      {"over the cap", folder / "big.png", &small, std::nullopt, "attachment is larger than 6 bytes"},
      {"relative path", "in.png", &scope, std::nullopt, "attachment path is not absolute"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Bounded: a reader that blocked on the FIFO would otherwise hang the test.
    auto result = std::async(std::launch::async, [&] {
      std::string error;
      std::optional<std::string> bytes;
      try {
        bytes = read_attachment_file(c.path, *c.scope);
      } catch (const std::exception& e) {
        error = e.what();
      }
      return std::make_pair(bytes, error);
    });
    if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      const int fd = ::open(c.path.c_str(), O_WRONLY | O_NONBLOCK);  // releases a blocked FIFO reader
      if (fd >= 0) {
        ::close(fd);
      }
      ADD_FAILURE() << "the read blocked";
      result.wait();
      continue;
    }
    const auto [bytes, error] = result.get();
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(error, c.error);

    // Through the request: a refused file drops the image, nothing else.
    Attachment image = user_content_attachment("x.png", "image/png");
    image.file_path = c.path.string();
    const auto content = build_chat_completions_user_content("t", {image}, 100000, {}, *c.scope);
    if (c.bytes) {
      EXPECT_EQ(user_content_dump(content[0]["image_url"]["url"]),
                "\"data:image/png;base64," + ov::crypto::base64_encode(*c.bytes) + "\"");
    } else {
      EXPECT_EQ(user_content_dump(content), R"([{"text":"t","type":"text"}])");
    }
  }
  EXPECT_EQ(attachment_read_scope("../x").roots.size(), 0u) << "a session id is one path component";
}

TEST_F(UserContentTest, TextFilesShareTheCharacterBudget) {
  // 5,000 tokens: 80 % is 4,000 characters, raised to 8,000, so each of two files keeps 4,000.
  std::string short_text(4000, 's');
  std::string long_text = std::string(3000, 'h') + std::string(3000, 'm') + std::string(1000, 't');
  user_content_write(workspace / "short.md", short_text);
  user_content_write(workspace / "long.txt", long_text);
  user_content_write(outside / "far.txt", "far away");
  Attachment s = user_content_attachment("short.md", "application/octet-stream");
  s.file_path = (workspace / "short.md").string();
  Attachment l = user_content_attachment("long.txt", "text/plain");
  l.file_path = (workspace / "long.txt").string();
  Attachment far = user_content_attachment("far.txt", "text/plain");
  far.file_path = (outside / "far.txt").string();
  const auto context = build_typed_attachment_context({s, l, far}, 5000, {}, scope);
  // The unreadable file still counts toward the split but gets no block: 8,000 / 3 each.
  const auto three = build_typed_attachment_context({s, l}, 5000, {}, scope);
  EXPECT_NE(context.text_suffix, three.text_suffix);
  EXPECT_EQ(three.text_suffix,
            "\n\n<file name=\"short.md\" path=\"" + *s.file_path +
                "\" materialization=\"full\" included_chars=\"4000\" extracted_chars=\"4000\" "
                "extraction_truncated=\"false\" continuation_tool=\"read\">\n" +
                short_text + "\n</file>\n\n<file name=\"long.txt\" path=\"" + *l.file_path +
                "\" materialization=\"preview\" included_chars=\"3744\" extracted_chars=\"7000\" "
                "extraction_truncated=\"false\" continuation_tool=\"read\">\n" +
                std::string(2808, 'h') +
                "\n\n[Preview omitted 3256 extracted characters. Use the advertised continuation tool and the typed "
                "binding's opaque resourceRef to read the same frozen version.]\n\n" +
                std::string(936, 't') + "\n</file>");
  EXPECT_TRUE(three.typed_images_allowed);
  EXPECT_EQ(context.text_suffix.find("far away"), std::string::npos);
}

TEST_F(UserContentTest, CharacterCountsAreCharactersNotBytes) {
  std::string text;
  for (int i = 0; i < 5000; ++i) {
    text += "\xC3\xA9";  // é
  }
  user_content_write(workspace / "accents.txt", text);
  Attachment a = user_content_attachment("accents.txt", "text/plain");
  a.file_path = (workspace / "accents.txt").string();
  // 10,000 tokens: 8,000 characters for one file, so 5,000 two-byte characters fit whole.
  const auto context = build_typed_attachment_context({a}, 10000, {}, scope);
  EXPECT_NE(context.text_suffix.find("materialization=\"full\" included_chars=\"5000\" extracted_chars=\"5000\""),
            std::string::npos);
  user_content_write(workspace / "blob.bin", std::string("\x00\xff\x10", 3));
  Attachment b = user_content_attachment("blob.bin", "application/octet-stream");
  b.file_path = (workspace / "blob.bin").string();
  EXPECT_EQ(build_typed_attachment_context({b}, 10000, {}, scope).text_suffix,
            "\n\n<file name=\"blob.bin\" path=\"" + *b.file_path +
                "\">\n[Binary file. Use tools to inspect if needed.]\n</file>");
}

TEST_F(UserContentTest, QuotesAndTheirAttributes) {
  Attachment with_lines = user_content_attachment("a.cpp", "text/x-c++", "quote");
  with_lines.file_path = "/w/a.cpp";
  with_lines.quote_lines = "3-7";
  with_lines.data = "if (a < b && c) {}";
  Attachment no_lines = user_content_attachment("b \"q\".txt", "text/plain", "quote");
  no_lines.data = "plain";
  Attachment system_quote = user_content_attachment("m", "text/plain", "message_quote");
  system_quote.quote_role = "system";
  system_quote.data = "be <nice>";
  Attachment user_quote = user_content_attachment("m", "text/plain", "message_quote");
  user_quote.quote_role = "user";
  user_quote.data = "hello";
  const auto context =
      build_typed_attachment_context({with_lines, no_lines, system_quote, user_quote}, 100000, {}, scope);
  EXPECT_EQ(context.text_suffix,
            "\n\n<file_reference path=\"/w/a.cpp\" lines=\"3-7\">\nif (a &lt; b &amp;&amp; c) {}\n</file_reference>"
            "\n\n<file_reference path=\"b &quot;q&quot;.txt\">\nplain\n</file_reference>"
            "\n\n<message_quote role=\"unknown\">\nbe &lt;nice>\n</message_quote>"
            "\n\n<message_quote role=\"user\">\nhello\n</message_quote>");
  EXPECT_EQ(escape_xml_attribute("a&<\">"), "a&amp;&lt;&quot;>");
  EXPECT_EQ(escape_xml_element_text("a&<\">"), "a&amp;&lt;\">");
}

// Frozen typed resources of a turn, all bound to one ledger.
struct UserContentTypedTurn {
  std::shared_ptr<tools::ContextResourceTurnBudgetLedger> ledger =
      std::make_shared<tools::ContextResourceTurnBudgetLedger>();
  std::vector<tools::ContextResourceRef> refs;
  std::vector<Attachment> attachments;

  void add(const std::string& name, const std::string& mime, const std::string& bytes) {
    Attachment a = user_content_attachment(name, mime, "mention");
    a.data = ov::crypto::base64_encode(bytes);
    a.file_path = "/w/" + name;
    attachments.push_back(a);
    refs.push_back({"ref-" + name, bytes.size(), ledger});
  }
};

TEST_F(UserContentTest, TypedResourcesWithoutRefsStayReferences) {
  UserContentTypedTurn turn;
  turn.add("notes.md", "text/markdown", "secret notes");
  turn.add("pic.png", "image/png", "PNG");
  const auto content = build_user_content(ApiType::OpenaiChat, "hi", turn.attachments, 100000, scope);
  ASSERT_TRUE(content.is_string()) << "a typed image is no image part without its ledger";
  const std::string text = content.get<std::string>();
  EXPECT_EQ(text.find("secret notes"), std::string::npos);
  const std::string note =
      "materialization=\"reference\">\n[Typed resource delivery was deferred because its turn memory ledger could "
      "not be validated.]\n</file>";
  EXPECT_EQ(text, "hi\n\n<file name=\"notes.md\" " + note + "\n\n<file name=\"pic.png\" " + note);
}

TEST_F(UserContentTest, TypedResourcesAreChargedToTheTurnLedger) {
  UserContentTypedTurn turn;
  turn.add("notes.md", "text/markdown", "typed text");
  turn.add("pic.png", "image/png", "PNG");
  const auto content = build_chat_completions_user_content("hi", turn.attachments, 100000, turn.refs, scope);
  EXPECT_EQ(user_content_dump(content),
            R"([{"image_url":{"url":"data:image/png;base64,)" + ov::crypto::base64_encode("PNG") +
                R"("},"type":"image_url"},{"text":"hi\n\n<file name=\"notes.md\" path=\"/w/notes.md\" )"
                R"(materialization=\"full\" included_chars=\"10\" extracted_chars=\"10\" )"
                R"(extraction_truncated=\"false\" continuation_tool=\"read_context_resource\">\ntyped text\n</file>",)"
                R"("type":"text"}])");
  const auto state = turn.ledger->snapshot();
  ASSERT_TRUE(state.initial.has_value());
  EXPECT_EQ(state.initial->resource_refs, (std::vector<std::string>{"ref-notes.md", "ref-pic.png"}));
  EXPECT_EQ(state.initial->headroom, tools::kTypedResourceCeilingBytes - 13);
  EXPECT_EQ(state.used, 10u);

  // A later call of the same turn with other refs does not match the recorded materialization.
  UserContentTypedTurn other;
  other.ledger = turn.ledger;
  other.add("else.md", "text/markdown", "other text!");
  const auto refused = build_typed_attachment_context(other.attachments, 100000, other.refs, scope);
  EXPECT_FALSE(refused.typed_images_allowed);
  EXPECT_NE(refused.text_suffix.find("[Typed resource delivery was deferred"), std::string::npos);
  EXPECT_EQ(turn.ledger->snapshot().used, 10u);
  EXPECT_FALSE(turn.ledger->poisoned());
}

TEST_F(UserContentTest, TypedResourceRulesRefuseBadInput) {
  struct Case {
    const char* name;
    std::function<void(UserContentTypedTurn&)> spoil;
  };
  const Case cases[] = {
      {"no retained bytes", [](UserContentTypedTurn& t) { t.attachments[0].data.reset(); }},
      {"malformed length", [](UserContentTypedTurn& t) { t.attachments[0].data = "abc"; }},
      {"control character in name", [](UserContentTypedTurn& t) { t.attachments[0].name = "a\nb"; }},
      {"baseline mismatch", [](UserContentTypedTurn& t) { t.refs[0].frozen_bytes += 1; }},
      {"two ledgers",
       [](UserContentTypedTurn& t) {
         t.add("more.md", "text/markdown", "more");
         t.refs[1].ledger = std::make_shared<tools::ContextResourceTurnBudgetLedger>();
       }},
      {"ledger exhausted",
       [](UserContentTypedTurn& t) {
         t.ledger->with_state([](tools::ContextResourceLedgerState& s) { s.used = tools::kTypedResourceCeilingBytes; });
       }},
      {"poisoned ledger", [](UserContentTypedTurn& t) { t.ledger->mark_poisoned(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UserContentTypedTurn turn;
    turn.add("notes.md", "text/markdown", "typed text");
    c.spoil(turn);
    const auto context = build_typed_attachment_context(turn.attachments, 100000, turn.refs, scope);
    EXPECT_FALSE(context.typed_images_allowed);
    EXPECT_EQ(context.text_suffix.find("typed text"), std::string::npos);
    EXPECT_NE(context.text_suffix.find("[Typed resource delivery was deferred"), std::string::npos);
  }
}

}  // namespace
}  // namespace ov::core
