// The definer rewrite of dumps on their way into the confined loader: the heads mysqldump (MariaDB
// 10.11 and MySQL 8) and export tools write, row data left alone, clauses split across pieces at
// every byte, and definers a hostile dump makes up.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "system/dump_definer.h"

namespace korvel::system {
namespace {

std::string definerFiltered(const std::vector<std::string_view>& pieces) {
  DumpDefinerFilter filter;
  std::string out;
  for (const std::string_view piece : pieces) out += filter.feed(piece);
  return out + filter.finish();
}

// A dump as MariaDB 10.11's mysqldump --routines --triggers --events writes it, cut to the lines
// that matter, with rows whose values hold every definer form of the heads.
constexpr std::string_view kDefinerDump = R"(/*M!999999\- enable the sandbox mode */ 
-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)
/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;
CREATE TABLE `items` (
  `id` int(11) NOT NULL,
  `name` varchar(100) DEFAULT NULL
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci;
INSERT INTO `items` VALUES
(1,'a DEFINER=`root`@`localhost` b'),
(2,'/*!50017 DEFINER=`x`@`y`*/');
INSERT INTO `items` VALUES (3,'CREATE DEFINER=`root`@`%` PROCEDURE'),(4,'\n/*!50013 DEFINER=`r`@`h` SQL SECURITY DEFINER */');
DELIMITER ;;
/*!50003 CREATE*/ /*!50017 DEFINER=`bob`@`localhost`*/ /*!50003 TRIGGER items_ai AFTER INSERT ON items FOR EACH ROW INSERT INTO zlog VALUES (NEW.id) 
*/;;
DELIMITER ;
DELIMITER ;;
/*!50003 SET time_zone             = 'SYSTEM' */ ;;
/*!50106 CREATE*/ /*!50117 DEFINER=`bob`@`localhost`*/ /*!50106 EVENT `ev` ON SCHEDULE EVERY 1 DAY STARTS '2026-12-18 09:29:28' ON COMPLETION NOT PRESERVE ENABLE DO INSERT INTO zlog VALUES (99) 
*/ ;;
DELIMITER ;
DELIMITER ;;
CREATE DEFINER=`bob`@`localhost` FUNCTION `f`(x INT) RETURNS int(11)
    DETERMINISTIC
RETURN x*2
;;
DELIMITER ;
/*!50001 CREATE VIEW `v` AS SELECT
 NULL AS `id` */;
/*!50001 CREATE ALGORITHM=UNDEFINED */
/*!50013 DEFINER=`bob`@`localhost` SQL SECURITY DEFINER */
/*!50001 VIEW `v` AS select `items`.`id` AS `id` from `items` */;
)";

constexpr std::string_view kDefinerDumpRewritten = R"(/*M!999999\- enable the sandbox mode */ 
-- MariaDB dump 10.19  Distrib 10.11.19-MariaDB, for debian-linux-gnu (x86_64)
/*!40101 SET @OLD_CHARACTER_SET_CLIENT=@@CHARACTER_SET_CLIENT */;
CREATE TABLE `items` (
  `id` int(11) NOT NULL,
  `name` varchar(100) DEFAULT NULL
) ENGINE=InnoDB DEFAULT CHARSET=latin1 COLLATE=latin1_swedish_ci;
INSERT INTO `items` VALUES
(1,'a DEFINER=`root`@`localhost` b'),
(2,'/*!50017 DEFINER=`x`@`y`*/');
INSERT INTO `items` VALUES (3,'CREATE DEFINER=`root`@`%` PROCEDURE'),(4,'\n/*!50013 DEFINER=`r`@`h` SQL SECURITY DEFINER */');
DELIMITER ;;
/*!50003 CREATE*/ /*!50017 DEFINER=CURRENT_USER*/ /*!50003 TRIGGER items_ai AFTER INSERT ON items FOR EACH ROW INSERT INTO zlog VALUES (NEW.id) 
*/;;
DELIMITER ;
DELIMITER ;;
/*!50003 SET time_zone             = 'SYSTEM' */ ;;
/*!50106 CREATE*/ /*!50117 DEFINER=CURRENT_USER*/ /*!50106 EVENT `ev` ON SCHEDULE EVERY 1 DAY STARTS '2026-12-18 09:29:28' ON COMPLETION NOT PRESERVE ENABLE DO INSERT INTO zlog VALUES (99) 
*/ ;;
DELIMITER ;
DELIMITER ;;
CREATE DEFINER=CURRENT_USER FUNCTION `f`(x INT) RETURNS int(11)
    DETERMINISTIC
RETURN x*2
;;
DELIMITER ;
/*!50001 CREATE VIEW `v` AS SELECT
 NULL AS `id` */;
/*!50001 CREATE ALGORITHM=UNDEFINED */
/*!50013 DEFINER=CURRENT_USER SQL SECURITY DEFINER */
/*!50001 VIEW `v` AS select `items`.`id` AS `id` from `items` */;
)";

TEST(DumpDefiner, EveryObjectKindOfADumpNamesTheLoaderAndRowsStayAsTheyAre) {
  EXPECT_EQ(definerFiltered({kDefinerDump}), kDefinerDumpRewritten);
}

TEST(DumpDefiner, AClauseSplitAtAnyByteComesOutTheSame) {
  for (std::size_t cut = 0; cut <= kDefinerDump.size(); ++cut) {
    ASSERT_EQ(definerFiltered({kDefinerDump.substr(0, cut), kDefinerDump.substr(cut)}), kDefinerDumpRewritten)
        << "cut at " << cut;
  }
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < kDefinerDump.size(); ++i) bytes.push_back(kDefinerDump.substr(i, 1));
  EXPECT_EQ(definerFiltered(bytes), kDefinerDumpRewritten);
}

TEST(DumpDefiner, HeadsOfOtherToolsAndHostileDefiners) {
  struct DumpDefinerCase {
    std::string in;
    std::string out;
  };
  const std::string longHead = "CREATE " + std::string(DumpDefinerFilter::kHeadBytes, ' ') + "DEFINER=`root`@`%` VIEW";
  const DumpDefinerCase cases[] = {
      // MySQL 8 and phpMyAdmin heads.
      {"CREATE ALGORITHM=UNDEFINED DEFINER=`root`@`localhost` SQL SECURITY DEFINER VIEW `v` AS select 1;\n",
       "CREATE ALGORITHM=UNDEFINED DEFINER=CURRENT_USER SQL SECURITY DEFINER VIEW `v` AS select 1;\n"},
      {"create or replace definer = 'app'@'%' trigger t before insert on a for each row set @x = 1;\n",
       "create or replace definer = CURRENT_USER trigger t before insert on a for each row set @x = 1;\n"},
      {"DELIMITER $$\nCREATE DEFINER=root@localhost PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\n",
       "DELIMITER $$\nCREATE DEFINER=CURRENT_USER PROCEDURE p() BEGIN SELECT 1; END$$\nDELIMITER ;\n"},
      {"CREATE DEFINER=`bob` VIEW v AS SELECT 1;\r\nSELECT 1;\r\n",
       "CREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1;\r\nSELECT 1;\r\n"},
      // Made-up names: doubled quotes, comment ends, statement ends and quotes inside a name are
      // one name, replaced whole.
      {"CREATE DEFINER=`ro``ot`@`%` PROCEDURE p() SELECT 1;\n",
       "CREATE DEFINER=CURRENT_USER PROCEDURE p() SELECT 1;\n"},
      {"/*!50003 CREATE*/ /*!50017 DEFINER=`a*/ DROP TABLE x; /*`@`h`*/ /*!50003 TRIGGER t */;\n",
       "/*!50003 CREATE*/ /*!50017 DEFINER=CURRENT_USER*/ /*!50003 TRIGGER t */;\n"},
      {"CREATE DEFINER='a'';DROP TABLE x;--'@'%' VIEW v AS SELECT 1;\n",
       "CREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1;\n"},
      {"CREATE DEFINER=\"r\"\"t\"@localhost FUNCTION f() RETURNS INT RETURN 1;\n",
       "CREATE DEFINER=CURRENT_USER FUNCTION f() RETURNS INT RETURN 1;\n"},
      // Not read, so passed as they are for the server to refuse: a quote left open, a backslash
      // whose meaning depends on the SQL mode, a name running into the next token, a clause
      // beyond the head limit, and a DEFINER= line inside a statement that has not ended.
      {"CREATE DEFINER=`root@localhost PROCEDURE p() SELECT 1;\n",
       "CREATE DEFINER=`root@localhost PROCEDURE p() SELECT 1;\n"},
      {"CREATE DEFINER='ro\\'ot'@'%' VIEW v AS SELECT 1;\n", "CREATE DEFINER='ro\\'ot'@'%' VIEW v AS SELECT 1;\n"},
      {"CREATE DEFINER=root@localhost;DROP TABLE x;\n", "CREATE DEFINER=root@localhost;DROP TABLE x;\n"},
      {longHead + ";\n", longHead + ";\n"},
      {"INSERT INTO t VALUES ('a\nCREATE DEFINER=`root`@`%` VIEW');\n",
       "INSERT INTO t VALUES ('a\nCREATE DEFINER=`root`@`%` VIEW');\n"},
      {"SELECT 1\n/*!50013 DEFINER=`root`@`%` SQL SECURITY DEFINER */;\n",
       "SELECT 1\n/*!50013 DEFINER=`root`@`%` SQL SECURITY DEFINER */;\n"},
      // A last line without a line end is still read.
      {"CREATE DEFINER=`root`@`%` VIEW v AS SELECT 1;", "CREATE DEFINER=CURRENT_USER VIEW v AS SELECT 1;"},
  };
  for (const DumpDefinerCase& c : cases) {
    EXPECT_EQ(definerFiltered({c.in}), c.out) << c.in;
  }
}

}  // namespace
}  // namespace korvel::system
