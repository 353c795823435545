#pragma once
// The common base of objects that are handed around as "any object": event senders and the targets of
// AssignTo, which find out their real class by dynamic_cast.

class TObject {
 public:
  TObject() = default;
  TObject(const TObject&) = default;
  TObject& operator=(const TObject&) = default;
  virtual ~TObject() = default;
};
