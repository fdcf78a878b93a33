#pragma once

// The schema files as the library registers them, each with its package and its imports in
// order.

#include <string>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace vln {
namespace test {

struct SchemaFile {
    const char* name;
    const char* package;
    std::vector<std::string> imports;
};

inline const google::protobuf::DescriptorPool& pool() { return *google::protobuf::DescriptorPool::generated_pool(); }

inline void expectSchemaFiles(const std::vector<SchemaFile>& files) {
    using google::protobuf::FileDescriptor;
    for (const SchemaFile& expected : files) {
        SCOPED_TRACE(expected.name);
        const FileDescriptor* file = pool().FindFileByName(expected.name);
        ASSERT_NE(file, nullptr);
        EXPECT_EQ(file->package(), expected.package);
        std::vector<std::string> imports;
        for (int i = 0; i < file->dependency_count(); ++i) {
            imports.push_back(file->dependency(i)->name());
        }
        EXPECT_EQ(imports, expected.imports);
    }
}

}  // namespace test
}  // namespace vln
