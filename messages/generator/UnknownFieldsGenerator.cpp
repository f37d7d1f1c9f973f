// Build-time compiler plug-in: for a schema file NAME.proto it writes
// NAME.unknown.h and NAME.unknown.cc with two functions per message,
//   void DropUnknownFields(M& message);        // clears, recursively
//   bool HasUnknownFields(const M& message);   // looks, recursively
// plus dispatchers over MessageLite. The runtime keeps fields that a message
// does not declare (and enum values outside their enum) as raw bytes in every
// object; the walkers remove them from a parsed message and all its present
// sub-messages, so writing it again carries only declared fields. Generating
// them from the schema keeps them complete whenever the schema changes.
#include <google/protobuf/compiler/code_generator.h>
#include <google/protobuf/compiler/plugin.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <cctype>
#include <memory>
#include <string>
#include <vector>

namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::compiler::CodeGenerator;
using google::protobuf::compiler::GeneratorContext;
using google::protobuf::io::Printer;

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size()) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

// Fully qualified C++ class name, as the compiler's C++ back end names it
// (nested messages become Outer_Inner).
std::string ClassName(const Descriptor* message) {
  const std::string& package = message->file()->package();
  std::string local = message->full_name();
  if (!package.empty()) local = local.substr(package.size() + 1);
  std::string ns = package.empty() ? "" : "::" + Replace(package, ".", "::");
  return ns + "::" + Replace(local, ".", "_");
}

void CollectMessages(const Descriptor* message, std::vector<const Descriptor*>* out) {
  out->push_back(message);
  for (int i = 0; i < message->nested_type_count(); ++i) CollectMessages(message->nested_type(i), out);
}

bool IsSubMessage(const FieldDescriptor* field) {
  return field->type() == FieldDescriptor::TYPE_MESSAGE || field->type() == FieldDescriptor::TYPE_GROUP;
}

class UnknownFieldsGenerator : public CodeGenerator {
 public:
  bool Generate(const FileDescriptor* file, const std::string& /*parameter*/, GeneratorContext* context,
                std::string* error) const override {
    std::string base = file->name();
    if (base.size() > 6 && base.compare(base.size() - 6, 6, ".proto") == 0) base.resize(base.size() - 6);
    const std::string slash_base = base.substr(base.find_last_of('/') + 1);

    std::vector<const Descriptor*> messages;
    for (int i = 0; i < file->message_type_count(); ++i) CollectMessages(file->message_type(i), &messages);
    for (const Descriptor* m : messages) {
      if (m->extension_range_count() > 0) {
        *error = "extensions are not supported: " + m->full_name();
        return false;
      }
    }

    {
      std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(base + ".unknown.h"));
      Printer p(out.get(), '$');
      p.Print(
          "// Generated from $file$: do not edit.\n"
          "// Walkers over the fields that a parsed message does not declare.\n"
          "#pragma once\n\n"
          "#include <google/protobuf/message_lite.h>\n\n"
          "#include \"$base$.pb.h\"\n\n"
          "// For each message M of the schema:\n"
          "//   DropUnknownFields(M&) removes undeclared fields from the message and\n"
          "//     from all its present sub-messages;\n"
          "//   HasUnknownFields(const M&) is true when the message or a present\n"
          "//     sub-message holds undeclared fields.\n",
          "file", file->name(), "base", slash_base);
      for (const Descriptor* m : messages) {
        p.Print("void DropUnknownFields($cls$& message);\nbool HasUnknownFields(const $cls$& message);\n", "cls",
                ClassName(m));
      }
      p.Print(
          "\n// The same for any message of this schema; false (and nothing done) for\n"
          "// a message of another schema.\n"
          "bool DropUnknownFieldsOf$name$(google::protobuf::MessageLite& message);\n"
          "// True when a message of this schema holds undeclared fields anywhere.\n"
          "bool HasUnknownFieldsOf$name$(const google::protobuf::MessageLite& message);\n",
          "name", Identifier(slash_base));
    }

    {
      std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> out(context->Open(base + ".unknown.cc"));
      Printer p(out.get(), '$');
      p.Print("// Generated from $file$: do not edit.\n#include \"$base$.unknown.h\"\n\n#include <typeinfo>\n",
              "file", file->name(), "base", slash_base);
      for (const Descriptor* m : messages) {
        std::vector<const FieldDescriptor*> subs;
        for (int i = 0; i < m->field_count(); ++i) {
          if (IsSubMessage(m->field(i))) subs.push_back(m->field(i));
        }
        p.Print("\nvoid DropUnknownFields($cls$& message) {\n", "cls", ClassName(m));
        p.Indent();
        // Only touch the mutable side when there is something to clear: taking
        // it allocates the container.
        p.Print("if (!message.unknown_fields().empty()) message.mutable_unknown_fields()->clear();\n");
        for (const FieldDescriptor* f : subs) {
          if (f->is_repeated()) {
            p.Print("for ($type$& element : *message.mutable_$name$()) DropUnknownFields(element);\n", "type",
                    ClassName(f->message_type()), "name", f->name());
          } else {
            p.Print("if (message.has_$name$()) DropUnknownFields(*message.mutable_$name$());\n", "name", f->name());
          }
        }
        p.Outdent();
        p.Print("}\n\nbool HasUnknownFields(const $cls$& message) {\n", "cls", ClassName(m));
        p.Indent();
        p.Print("if (!message.unknown_fields().empty()) return true;\n");
        for (const FieldDescriptor* f : subs) {
          if (f->is_repeated()) {
            p.Print("for (const $type$& element : message.$name$()) {\n  if (HasUnknownFields(element)) return true;\n}\n",
                    "type", ClassName(f->message_type()), "name", f->name());
          } else {
            p.Print("if (message.has_$name$() && HasUnknownFields(message.$name$())) return true;\n", "name",
                    f->name());
          }
        }
        p.Print("return false;\n");
        p.Outdent();
        p.Print("}\n");
      }

      p.Print("\nbool DropUnknownFieldsOf$name$(google::protobuf::MessageLite& message) {\n", "name",
              Identifier(slash_base));
      p.Indent();
      p.Print("const std::type_info& type = typeid(message);\n");
      for (const Descriptor* m : messages) {
        p.Print("if (type == typeid($cls$)) {\n  DropUnknownFields(static_cast<$cls$&>(message));\n  return true;\n}\n",
                "cls", ClassName(m));
      }
      p.Print("return false;\n");
      p.Outdent();
      p.Print("}\n\nbool HasUnknownFieldsOf$name$(const google::protobuf::MessageLite& message) {\n", "name",
              Identifier(slash_base));
      p.Indent();
      p.Print("const std::type_info& type = typeid(message);\n");
      for (const Descriptor* m : messages) {
        p.Print("if (type == typeid($cls$)) return HasUnknownFields(static_cast<const $cls$&>(message));\n", "cls",
                ClassName(m));
      }
      p.Print("return false;\n");
      p.Outdent();
      p.Print("}\n");
    }
    return true;
  }

 private:
  static std::string Identifier(std::string name) {
    for (char& c : name) {
      if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) c = '_';
    }
    return name;
  }
};

}  // namespace

int main(int argc, char* argv[]) {
  UnknownFieldsGenerator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
