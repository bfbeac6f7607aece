terraform {
  required_version = ">= 1.0"
  backend "local" {
    path          = "state/x.tfstate" # where
    workspace_dir = "ws"
  }
}
