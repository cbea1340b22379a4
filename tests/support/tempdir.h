#ifndef TEMPDIR_H
#define TEMPDIR_H

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

// A fresh directory, removed with all it holds when the test is done.
class TempDir {
public:
	TempDir()
	{
		auto base = std::filesystem::temp_directory_path() / "test.XXXXXX";
		std::string name = base.string();
		if (mkdtemp(name.data()) == nullptr)
			throw std::runtime_error("mkdtemp failed");
		path_ = name;
	}
	~TempDir()
	{
		std::error_code ignored;
		std::filesystem::remove_all(path_, ignored);
	}
	TempDir(const TempDir &) = delete;
	TempDir &operator=(const TempDir &) = delete;

	const std::filesystem::path &path() const { return path_; }

	// Writes a file below the directory.
	void write(const std::string &name, const std::string &content) const
	{
		std::ofstream(path_ / name, std::ios::binary) << content;
	}

private:
	std::filesystem::path path_;
};

#endif
