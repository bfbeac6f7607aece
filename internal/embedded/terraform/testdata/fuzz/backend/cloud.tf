terraform {
  cloud {
    organization = "o"
    workspaces { name = "w" }
  }
}
