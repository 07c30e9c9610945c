f"{x:{y:{z}}}" f"""{
  x # comment
}""" rf"\{x}" F"{x!a}" f"{x = }"
