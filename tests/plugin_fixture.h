// Loads the built grazel.dlt through the stand-in host exactly as the host
// does (by path: entry routine, exports, class check and registration) once
// per test suite, and makes maps from its class descriptor.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "plugin/grazel.h"
#include "standin/modules/module_loader.h"
#include "tests/expect_ok.h"

class PluginFixture : public ::testing::Test {
 protected:
  static std::string ModulePath() { return std::string(GRAZEL_BIN_DIR) + "/grazel.dlt"; }

  static void SetUpTestSuite() {
    directory = new hostrt::ClassDirectory();
    loader = new hostrt::ModuleLoader(*directory);
    const base::Expected<HINSTANCE> load = loader->Load(ModulePath());
    ASSERT_OK(load);
    module = *load;
    auto classes = loader->ModuleClasses(module);
    ASSERT_EQ(classes.size(), 1u);
    desc = static_cast<ClassDesc2*>(classes[0]);
  }
  static void TearDownTestSuite() {
    EXPECT_OK(loader->UnloadAll());
    delete loader;
    delete directory;
    loader = nullptr;
    directory = nullptr;
    desc = nullptr;
  }

  /// A new map from the class descriptor, as the host creates one.
  static grazel::Grazel* NewMap() { return static_cast<grazel::Grazel*>(desc->Create(FALSE)); }

  /// Owns a map for one test.
  struct MapDeleter {
    void operator()(grazel::Grazel* g) const { g->DeleteThis(); }
  };
  using MapPtr = std::unique_ptr<grazel::Grazel, MapDeleter>;
  static MapPtr Make() { return MapPtr(NewMap()); }

  static inline hostrt::ClassDirectory* directory = nullptr;
  static inline hostrt::ModuleLoader* loader = nullptr;
  static inline HINSTANCE module = nullptr;
  static inline ClassDesc2* desc = nullptr;
};
