locals {
  a = "${"}"} terraform { backend \"local\" {} }"
  b = <<-EOT
    terraform {
      backend "local" { path = "${var.x}" }
    EOT
}
/* terraform { backend "local" {} } */
resource "x" "y" { v = { for k, v in z : k => "${v}" } }
terraform { backend "s3" { shared_credentials_files = ["a", "b",] } }
