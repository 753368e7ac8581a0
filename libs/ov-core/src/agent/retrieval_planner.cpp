#include "ov/core/agent/retrieval_planner.hpp"

#include <cstddef>
#include <cstdint>
#include <string>

#include "ov/base/unicode_text.hpp"

namespace ov::core {
namespace {

// The keyword lists are part of the behaviour: order and spelling are fixed.
constexpr std::string_view kRecallEpisodeWords[] = {
    "last time", "previously", "what happened", "when did", "上次", "之前", "曾经", "曾經", "经历", "經歷",
    "发生过", "發生過", "前回", "以前", "何が起きた", "いつだった", "지난번", "이전에", "무슨 일이", "언제", "última vez",
    "anteriormente", "qué pasó", "cuándo", "kali terakhir", "sebelum ini", "apa yang berlaku",
    "bila", "o que aconteceu", "quando", "в прошлый раз", "ранее", "что произошло", "когда",
    "geçen sefer", "daha önce", "ne oldu", "ne zaman", "lần trước", "trước đây",
    "chuyện gì đã xảy ra", "khi nào", "المرة الماضية", "سابقًا", "ماذا حدث", "متى",
};
constexpr std::string_view kRecallProcedureWords[] = {
    "how do", "how to", "steps", "workflow", "procedure", "process", "recipe", "怎么做", "如何", "步骤",
    "步驟", "流程", "做法", "どうやって", "手順", "方法", "ワークフロー", "プロセス", "어떻게", "단계", "절차", "워크플로", "과정",
    "cómo", "pasos", "flujo de trabajo", "procedimiento", "proceso", "receta", "bagaimana",
    "langkah", "aliran kerja", "prosedur", "proses", "etapas", "fluxo de trabalho", "procedimento",
    "как", "шаги", "рабочий процесс", "процедура", "процесс", "nasıl", "adımlar", "iş akışı",
    "prosedür", "süreç", "làm thế nào", "các bước", "quy trình", "thủ tục", "كيف", "خطوات",
    "سير العمل", "إجراء", "عملية",
};
constexpr std::string_view kRecallKnowledgeWords[] = {
    "note", "notes", "document", "docs", "knowledge", "file", "笔记", "筆記", "文档", "文檔", "文件", "资料",
    "資料", "知识库", "知識庫", "ノート", "メモ", "文書", "ドキュメント", "ナレッジ", "ファイル", "노트", "문서", "자료", "지식", "파일",
    "nota", "notas", "documento", "documentación", "conocimiento", "archivo", "dokumen",
    "pengetahuan", "fail dokumen", "documentação", "conhecimento", "arquivo", "заметка", "заметки",
    "документ", "документация", "знание", "файл", "notlar", "not defteri", "belge", "doküman",
    "bilgi", "dosya", "ghi chú", "tài liệu", "kiến thức", "tệp", "ملاحظة", "ملاحظات", "مستند",
    "وثيقة", "معرفة", "ملف",
};
constexpr std::string_view kRecallRelationshipWords[] = {
    "related", "relationship", "depends on", "connected", "关联", "關聯", "关系", "關係", "依赖", "依賴", "相关",
    "相關", "接続", "연관", "관련", "관계", "의존", "연결", "relacionado", "relación", "depende de", "conectado",
    "berkaitan", "hubungan", "bergantung pada", "tersambung", "relação", "связан", "отношение",
    "зависит от", "соединён", "ilgili", "ilişki", "bağlı", "bağlantılı", "liên quan", "mối quan hệ",
    "phụ thuộc", "kết nối", "مرتبط", "علاقة", "يعتمد على", "متصل",
};
constexpr std::string_view kRecallProfileWords[] = {
    "my preference", "my profile", "i prefer", "i like", "about me", "remember me", "my usual",
    "as usual", "我的", "偏好", "喜欢", "喜歡", "我叫", "平时", "平時", "习惯", "習慣", "私の好み", "好き", "私について", "覚えて",
    "いつもの", "普段", "習慣", "내 취향", "선호", "좋아", "나에 대해", "기억해", "평소", "습관", "mi preferencia",
    "prefiero", "me gusta", "sobre mí", "recuérdame", "suelo", "como siempre", "pilihan saya",
    "saya lebih suka", "saya suka", "tentang saya", "ingat saya", "kebiasaan saya", "seperti biasa",
    "minha preferência", "eu prefiro", "eu gosto", "sobre mim", "lembre de mim", "costumo",
    "meus hábitos", "мои предпочтения", "я предпочитаю", "мне нравится", "обо мне", "запомни меня",
    "обычно", "привычка", "tercihim", "tercih ederim", "severim", "hakkımda", "beni hatırla",
    "genelde", "alışkanlığım", "sở thích của tôi", "tôi thích", "về tôi", "nhớ tôi", "thường lệ",
    "thói quen", "تفضيلاتي", "أفضل", "أحب", "عني", "تذكرني", "عادتي", "كالعادة",
};

// One decoded character of UTF-8 text: its code point (-1 for a byte that starts no valid
// character) and its length in bytes.
struct RecallCharStep {
  std::int32_t code_point;
  std::size_t length;
};

RecallCharStep recall_decode_at(std::string_view text, std::size_t at) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) return {lead, 1};
  // Length, payload bits of the lead byte and smallest code point of each sequence length;
  // a longer sequence for a smaller value (an overlong form) is not UTF-8.
  struct Form {
    std::size_t length;
    std::int32_t bits;
    std::int32_t minimum;
  };
  Form form{};
  if ((lead & 0xE0) == 0xC0) {
    form = {2, lead & 0x1F, 0x80};
  } else if ((lead & 0xF0) == 0xE0) {
    form = {3, lead & 0x0F, 0x800};
  } else if ((lead & 0xF8) == 0xF0) {
    form = {4, lead & 0x07, 0x10000};
  } else {
    return {-1, 1};
  }
  const std::size_t length = form.length;
  std::int32_t code_point = form.bits;
  const std::int32_t minimum = form.minimum;
  if (at + length > text.size()) return {-1, 1};
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(at + i) & 0xC0) != 0x80) return {-1, 1};
    code_point = (code_point << 6) | (byte(at + i) & 0x3F);
  }
  if (code_point < minimum || code_point > 0x10FFFF || (code_point >= 0xD800 && code_point <= 0xDFFF)) return {-1, 1};
  return {code_point, length};
}

// The start of the character that ends just before byte `end`.
std::size_t recall_previous_char_start(std::string_view text, std::size_t end) {
  std::size_t at = end - 1;
  // At most three continuation bytes belong to one character.
  while (at > 0 && end - at < 4 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  const RecallCharStep step = recall_decode_at(text, at);
  return step.code_point >= 0 && at + step.length == end ? at : end - 1;
}

bool recall_is_word_char(std::int32_t code_point) {
  return code_point >= 0 && ov::is_unicode_alphanumeric(static_cast<char32_t>(code_point));
}

// Kana, CJK ideographs and Hangul syllables: scripts written without spaces between words.
bool recall_keyword_is_unspaced(std::string_view keyword) {
  for (std::size_t at = 0; at < keyword.size();) {
    const RecallCharStep step = recall_decode_at(keyword, at);
    const std::int32_t c = step.code_point;
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7AF)) return true;
    at += step.length;
  }
  return false;
}

bool recall_keyword_matches(std::string_view text, std::string_view keyword) {
  if (keyword.empty()) return false;
  if (recall_keyword_is_unspaced(keyword)) return text.find(keyword) != std::string_view::npos;
  for (std::size_t at = text.find(keyword); at != std::string_view::npos; at = text.find(keyword, at + 1)) {
    const std::size_t end = at + keyword.size();
    const bool open_before = at == 0 || !recall_is_word_char(recall_decode_at(text, recall_previous_char_start(text, at)).code_point);
    const bool open_after = end == text.size() || !recall_is_word_char(recall_decode_at(text, end).code_point);
    if (open_before && open_after) return true;
  }
  return false;
}

}  // namespace

std::string_view to_string(RecallIntent intent) {
  switch (intent) {
    case RecallIntent::General:
      return "general";
    case RecallIntent::Profile:
      return "profile";
    case RecallIntent::Procedure:
      return "procedure";
    case RecallIntent::Episode:
      return "episode";
    case RecallIntent::Relationship:
      return "relationship";
    case RecallIntent::Knowledge:
      return "knowledge";
  }
  return "general";
}

std::optional<RecallIntent> recall_intent_from_code(std::uint8_t code) {
  if (code > static_cast<std::uint8_t>(RecallIntent::Knowledge)) return std::nullopt;
  return static_cast<RecallIntent>(code);
}

std::span<const std::string_view> recall_keywords(RecallIntent intent) {
  switch (intent) {
    case RecallIntent::Episode:
      return kRecallEpisodeWords;
    case RecallIntent::Procedure:
      return kRecallProcedureWords;
    case RecallIntent::Knowledge:
      return kRecallKnowledgeWords;
    case RecallIntent::Relationship:
      return kRecallRelationshipWords;
    case RecallIntent::Profile:
      return kRecallProfileWords;
    case RecallIntent::General:
      break;
  }
  return {};
}

bool contains_recall_keyword(std::string_view text, std::span<const std::string_view> keywords) {
  for (const std::string_view keyword : keywords) {
    if (recall_keyword_matches(text, keyword)) return true;
  }
  return false;
}

RecallIntent classify_recall_intent(std::string_view message) {
  const std::string text = ov::to_lower_unicode(ov::trim_unicode_space(message));
  if (text.empty()) return RecallIntent::General;
  constexpr RecallIntent kOrder[] = {RecallIntent::Episode, RecallIntent::Procedure, RecallIntent::Knowledge,
                                     RecallIntent::Relationship, RecallIntent::Profile};
  for (const RecallIntent intent : kOrder) {
    if (contains_recall_keyword(text, recall_keywords(intent))) return intent;
  }
  return RecallIntent::General;
}

}  // namespace ov::core
