#include "backup/account_metadata.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "database/db.h"
#include "database/metadata_store.h"
#include "system/crontab.h"
#include "system/mariadb.h"

namespace korvel::backup {
namespace {

using MetadataJson = nlohmann::json;

// RFC 3339 in UTC with the fraction's trailing zeros dropped: "2024-05-01T13:04:05.5Z".
std::string metadataTime(database::TimePoint at) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(at);
  const auto nanos = (at - seconds).count();
  const std::chrono::year_month_day day{std::chrono::floor<std::chrono::days>(seconds)};
  const std::chrono::hh_mm_ss clock{seconds - std::chrono::floor<std::chrono::days>(seconds)};
  std::string text = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", static_cast<int>(day.year()),
                                 static_cast<unsigned>(day.month()), static_cast<unsigned>(day.day()),
                                 clock.hours().count(), clock.minutes().count(), clock.seconds().count());
  if (nanos > 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    text += '.';
    text += fraction;
  }
  text += 'Z';
  return text;
}

bool metadataIsTimeColumn(std::string_view column) { return column == "created_at"; }

// A column value with the type the panel database gave it; date-time columns as RFC 3339 when
// the stored text reads as a time, else as stored.
MetadataJson metadataValue(std::string_view column, const database::Value& value) {
  return std::visit(
      [&](const auto& v) -> MetadataJson {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, std::string>) {
          if (metadataIsTimeColumn(column)) {
            if (auto at = database::parseTime(v)) return metadataTime(*at);
          }
          return v;
        } else if constexpr (std::is_same_v<T, database::Blob>) {
          return std::string(v.bytes.begin(), v.bytes.end());
        } else {
          return v;
        }
      },
      value);
}

MetadataJson metadataObject(const database::Row& row) {
  MetadataJson object = MetadataJson::object();
  for (std::size_t i = 0; i < row.size(); ++i) {
    const std::string& column = row.columns().at(i);
    object[column] = metadataValue(column, row.value(i));
  }
  return object;
}

// A list of rows; null when the read failed or found nothing.
MetadataJson metadataList(const Result<std::vector<database::Row>>& rows) {
  if (!rows || rows->empty()) return nullptr;
  MetadataJson list = MetadataJson::array();
  for (const database::Row& row : *rows) list.push_back(metadataObject(row));
  return list;
}

MetadataJson metadataDBUsers(const Result<std::vector<database::Row>>& rows) {
  MetadataJson list = metadataList(rows);
  if (list.is_null()) return list;
  for (MetadataJson& user : list) {
    const MetadataJson& name = user["username"];
    if (!name.is_string()) continue;
    // A user the lookup refuses (not a database user name) or cannot read gets no member at all;
    // an empty answer (no such user on the server) is kept as "".
    if (auto hash = system::DBUserPasswordHash(name.get<std::string>())) user["password_hash"] = *hash;
  }
  return list;
}

MetadataJson metadataDatabases(const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  MetadataJson list = MetadataJson::array();
  for (const std::string& name : names) list.push_back(MetadataJson{{"name", name}});
  return list;
}

// The document's text: <, > and & appear in the encoded text only inside strings, so they are
// escaped after encoding. Invalid UTF-8 becomes U+FFFD rather than an exception.
std::string metadataEncode(const MetadataJson& document) {
  const std::string plain = document.dump(2, ' ', false, MetadataJson::error_handler_t::replace);
  std::string out;
  out.reserve(plain.size() + plain.size() / 16);
  for (const char c : plain) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

Result<std::string> buildMetadata(database::DB& db, std::string_view accountID, std::string_view username,
                                  const std::vector<std::string>& databases) {
  database::MetadataStore store(db);
  auto found = store.Account(accountID);
  const std::optional<database::Row> account = found ? std::move(*found) : std::nullopt;
  if (!account.has_value()) return notFound("account not found");

  MetadataJson document = MetadataJson::object();
  document["format"] = kMetadataFormat;
  document["account"] = metadataObject(*account);
  document["dbUsers"] = metadataDBUsers(store.DatabaseUsers(accountID));
  document["databases"] = metadataDatabases(databases);
  document["users"] = metadataList(store.Users(accountID));
  document["domains"] = metadataList(store.Domains(accountID));
  document["dnsRecords"] = metadataList(store.DNSRecords(accountID));
  // A crontab that cannot be read is written as empty text, like one the user never had.
  auto crontab = system::readCrontab(username);
  document["cronJobs"] = crontab ? *crontab : std::string();
  return metadataEncode(document);
}

void stripSecrets(nlohmann::json& document) {
  if (!document.is_object()) return;
  for (const char* list : {"users", "dbUsers", "databases"}) {
    auto member = document.find(list);
    if (member == document.end() || !member->is_array()) continue;
    for (MetadataJson& element : *member) {
      if (!element.is_object()) continue;
      element.erase("password");
      element.erase("password_hash");
    }
  }
}

}  // namespace korvel::backup
