/*
 * Checks on literal strings how a command line picks the run, register or unregister action, how
 * arguments are joined into that line, and how a start for an activation is told from others.
 */
#include "server/command_line.h"

#include <gtest/gtest.h>

TEST(CommandLine, Table) {
    struct Case {
        const char* line;
        CommandLineAction action;
    };
    using A = CommandLineAction;
    // The first token that matches decides, whatever follows: "/UnregServer /RegServer"
    // unregisters, the swapped order registers. Names match whole and in any case, so
    // "/UnregServer2 /regserver" passes over its first token and registers.
    const Case cases[] = {
        {"", A::Run},
        {"/regserver", A::Register},
        {"-RegServer", A::Register},
        {"-RegServerX", A::Run},
        {"/UnregServer /RegServer", A::Unregister},
        {"-RegServer -UnregServer", A::Register},
        {"-Embedding", A::Run},
        {"/Embedding -regserver", A::Register},
        {"RegServer", A::Run},  // no '-' or '/' before it: not a token
        {"x-unregserver\tmore", A::Unregister},
        {"/Reg Server", A::Run},
        {"/UnregServer2 /regserver", A::Register},
        {"--RegServer", A::Register},  // the second '-' starts a token too
        {"-", A::Run},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(parse_command_line(c.line), c.action) << '"' << c.line << '"';
    }
}

TEST(CommandLine, ArgumentsJoinedByOneBlank) {
    const char* argv[] = {"VantrelCalvexRun", "/Embedding", "-x"};
    EXPECT_EQ(join_arguments(3, argv), "/Embedding -x");
    // A count of 1 covers the program name alone, which is left out.
    EXPECT_EQ(join_arguments(1, argv), "");
}

TEST(CommandLine, TheEmbeddingSwitchTellsAStartForAnActivation) {
    for (const char* line :
         {"-Embedding", "/embedding", "-x -EMBEDDING", "/RegServer -Embedding"}) {
        EXPECT_TRUE(started_for_activation(line)) << line;
    }
    for (const char* line : {"", "Embedding", "-Embeddings", "-Embed", "-x"}) {
        EXPECT_FALSE(started_for_activation(line)) << line;
    }
}
