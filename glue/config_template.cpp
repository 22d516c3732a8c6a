/*
 * Builds a new nested dict shaped like a build configuration whose every value is a help text,
 * some of them ending with defaults taken from kelvor::defaults. Arrays appear as one-element
 * lists holding their help text, and package_data and entry_points are one-element sets, which the
 * template command prints as JSON arrays.
 */
#include "config_template.hpp"

#include <nanobind/stl/string.h>

#include <string>

#include "kelvor/package_defaults.hpp"

namespace nb = nanobind;

namespace kelvor_py {

namespace {
// Used only inside the url_config help text.
constexpr const char* kExampleServer = "http://127.0.0.1:5000";
}

nb::dict build_config_template() {
  nb::dict setup;
  setup["version"] = std::string("包版本号，默认") + kelvor::defaults::kVersion;
  setup["author"] = std::string("包作者，默认") + kelvor::defaults::kAuthor;
  setup["author_email"] = std::string("包作者邮箱，默认") + kelvor::defaults::kAuthorEmail;
  setup["description"] = "包描述，默认包名";
  setup["long_description"] = "详情，默认包名";
  setup["long_description_content_type"] = std::string("详情显示格式，默认") + kelvor::defaults::kLongDescriptionContentType;
  setup["url"] = std::string("链接，默认 ") + kelvor::defaults::kUrl;
  // A one-element list, so the printed value shows that the member is an array.
  setup["install_requires"] = nb::list(nb::make_tuple("依赖包列表，默认空"));
  nb::set package_data;
  package_data.add(nb::str("外部文件配置，默认{'': ['*']}"));
  setup["package_data"] = package_data;
  nb::set entry_points;
  entry_points.add(nb::str("程序入口，默认空"));
  setup["entry_points"] = entry_points;
  setup["classifiers"] = nb::list(nb::make_tuple("分类器，不会设置请保持默认"));
  setup["options"] = nb::list(nb::make_tuple("bdist_wheel设置，不会设置请保持默认"));

  nb::dict config;
  config["name"] = "包名";
  config["sources"] = "需要编译的目录绝对路径，目录名需与包名相同";
  config["target_path"] = "生成文件存放路径";
  config["clear"] = "是否清除编译文件，布尔值，默认True清除";
  config["setup_config"] = setup;
  config["python_config"] = nb::list(nb::make_tuple(R"(python版本路径，如 C:\ProgramData\miniconda3\envs\py3.8\python.exe)"));
  config["url_config"] =
      nb::list(nb::make_tuple(std::string("远程构建地址，如 ") + kExampleServer + "，远程构建必为 ext_wheel_pypi ，谨慎使用"));
  return config;
}

}  // namespace kelvor_py
