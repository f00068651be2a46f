// The look command: the smallest file that looks like the input, in one
// format or the best of several.
#pragma once

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

struct look_args {
    std::string in, out;
    std::string level = "high";
    std::vector<double> distance;     // at most one
    std::vector<std::string> formats; // at most one: "jpeg,webp,avif"; none: OUT's extension names the format
    bool json = false;
};

// Adds the command to app; its words land in args.
CLI::App *add_look_command(CLI::App &app, look_args &args);

// Runs the parsed command: the exit status.
int run_look(const look_args &args);
