// Signature forms read from the table the page's tests read too, so the update card never
// offers an update whose signature the installer check refuses, nor the other way round.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "update/update_run.h"

namespace pelmora {
namespace {

nlohmann::json load_vectors() {
    std::ifstream in(std::filesystem::path(PELMORA_SOURCE_DIR) / ".." / "tests" / "support" / "update-signatures.json");
    return nlohmann::json::parse(in);
}

TEST(UpdateSignatureVectors, SameVerdictAsThePage) {
    const nlohmann::json vectors = load_vectors();
    const std::string installer = vectors.at("installer");
    const std::string version = vectors.at("version");
    const std::string sha256 = vectors.at("sha256");
    const std::string key = vectors.at("key");
    ASSERT_GE(vectors.at("cases").size(), 10u);
    for (const auto& vector : vectors.at("cases")) {
        const std::string name = vector.at("name");
        const std::string signature = vector.at("signature");
        const std::string key_text = vector.value("key", key);
        const bool valid = vector.at("valid");
        EXPECT_EQ(verify_update(installer, version, sha256, signature, key_text).ok(), valid) << name;
    }
}

}  // namespace
}  // namespace pelmora
