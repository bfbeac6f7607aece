// Command oracle runs one Starlark file on the reference interpreter
// (go.starlark.net, in its default dialect) and prints what the program
// printed, then "error: " and the failure if it failed, so that
// lib/starlark's differential test can compare the text with ours.
//
//	oracle path/to/prog.star
package main

import (
	"fmt"
	"os"
	"path/filepath"

	"go.starlark.net/starlark"
)

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: oracle file.star")
		os.Exit(2)
	}
	src, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	thread := &starlark.Thread{
		Name:  "oracle",
		Print: func(_ *starlark.Thread, msg string) { fmt.Println(msg) },
	}
	_, err = starlark.ExecFile(thread, filepath.Base(os.Args[1]), src, nil)
	if evalErr, ok := err.(*starlark.EvalError); ok {
		fmt.Println("error: " + evalErr.Backtrace())
	} else if err != nil {
		fmt.Println("error: " + err.Error())
	}
}
