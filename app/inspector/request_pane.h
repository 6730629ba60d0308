#pragma once

#include <QString>
#include <QWidget>
#include <optional>
#include <string>
#include <vector>

#include "app/kit/pair_table.h"
#include "persistence/transaction.h"
#include "shared/inspect/code_gen.h"

namespace wirelark {

class PaneChrome;
class TrafficStore;

enum class RequestTab { headers, query, body, cookies, graphql, code };

// The request half of the inspector: headers, query items, the stored body, the cookies the
// client sent, the GraphQL operation when the request looks like one, and a code snippet. The
// chosen tab and snippet language are user defaults shared by every window and exchange; a tab
// this exchange does not offer shows Headers without changing the setting.
class RequestPane : public QWidget {
  Q_OBJECT

 public:
  static constexpr const char* tabKey = "mac.inspector.requestTab";
  static constexpr const char* languageKey = "mac.inspector.codeLanguage";

  RequestPane(const Transaction& transaction, TrafficStore& store, QWidget* parent = nullptr);

  static QString rawValue(RequestTab tab);
  static std::optional<RequestTab> tabFromRaw(const QString& raw);
  static std::vector<RequestTab> tabs(const Transaction& transaction);
  static PairTable::Pairs queryItems(const Transaction& transaction);
  static PairTable::Pairs cookies(const Transaction& transaction);
  static CodeGen::Language storedLanguage();

  RequestTab selected() const;
  PaneChrome& chrome() { return *chrome_; }
  QString snippet() const;

 private:
  void showTab();
  QWidget* code();
  QWidget* graphQL();

  Transaction transaction_;
  TrafficStore& store_;
  PaneChrome* chrome_;
};

}  // namespace wirelark
