#pragma once

// The `log` configuration section.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pkg/base/error.h"
#include "pkg/conf/describe.h"
#include "pkg/logger/logger.h"

namespace portix::logger {

// Where log lines go.
enum class Output : int8_t { kStdout = 0, kStderr = 1, kFile = 2 };

// Configuration texts: parsing is exact and case-sensitive; values without a name print
// "unknown".
Error ParseText(std::string_view text, Level& out);
std::string ToText(const Level& level);
Error ParseText(std::string_view text, Output& out);
std::string ToText(const Output& output);
Error ParseText(std::string_view text, FileFormat& out);
std::string ToText(const FileFormat& format);

struct RotateConfig {
  uint64_t maxsize = 100;  // megabytes; 0 selects 100
  uint64_t backups = 30;   // rotated files kept; 0 keeps all
  uint64_t maxage = 0;     // days rotated files are kept; 0 keeps them without age limit
  bool compress = false;   // gzip rotated files
};

template <class V>
void Describe(V& v, RotateConfig& c) {
  v(conf::FieldInfo{.field = "Maxsize",
                    .key = "maxsize",
                    .flag = "maxsize",
                    .def = "100",
                    .usage = "日志文件轮转设置: 最大文件大小，0不限制，单位兆字节"},
    c.maxsize);
  v(conf::FieldInfo{.field = "Backups",
                    .key = "backups",
                    .flag = "backups",
                    .def = "30",
                    .usage = "日志文件轮转设置: 最大被备份数，0不限制"},
    c.backups);
  v(conf::FieldInfo{.field = "Maxage",
                    .key = "maxage",
                    .flag = "maxage",
                    .def = "0",
                    .usage = "日志文件轮转设置: 最大保留天数，0不限制"},
    c.maxage);
  v(conf::FieldInfo{.field = "Compress",
                    .key = "compress",
                    .flag = "compress",
                    .def = "false",
                    .usage = "是否压缩日志文件"},
    c.compress);
}

struct Config {
  Level level = Level::kInfo;
  // With file output: one file for every level instead of one file per level.
  bool mixture = false;
  // Empty means stderr then stdout.
  std::vector<Output> output;
  // Required with file output; without mixture each level's file is named after it.
  std::string filename;
  FileFormat format = FileFormat::kJson;
  RotateConfig rotate;
};

template <class V>
void Describe(V& v, Config& c) {
  v(conf::FieldInfo{.field = "Level",
                    .key = "level",
                    .flag = "level",
                    .def = "info",
                    .usage = "日志等级，可选 debug info warn error，默认info"},
    c.level);
  v(conf::FieldInfo{.field = "Mixture",
                    .key = "mixture",
                    .flag = "mixture",
                    .def = "false",
                    .usage = "当输出配置为文件时有效，开启后不同等级日志将混合在一个文件中"},
    c.mixture);
  v(conf::FieldInfo{.field = "Output",
                    .key = "output",
                    .flag = "output",
                    .def = "stderr,stdout",
                    .usage = "日志输出，可选 stdout stderr file "
                             "默认使用stdout和stderr，此项可配置多个，若有stderr则warn和error日志将"
                             "输出到stderr"},
    c.output);
  v(conf::FieldInfo{.field = "Filename",
                    .key = "filename",
                    .flag = "filename",
                    .usage = "若配置了文件输出，则需要配置此项来设置文件名，若不采用混合则会分别用"
                             "日志等级做结尾"},
    c.filename);
  v(conf::FieldInfo{.field = "Format",
                    .key = "format",
                    .flag = "format",
                    .def = "json",
                    .usage = "日志文件格式，可选json或text"},
    c.format);
  v(conf::FieldInfo{.field = "Rotate", .key = "rotate"}, c.rotate);
}

}  // namespace portix::logger
