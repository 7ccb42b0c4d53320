// Holders for the runtime's interface pointers and strings.
//
// utlAutoIf<T> owns one reference to an interface and releases it when it
// is destroyed or reset; utlAutoBSTR owns one runtime string and frees it.
// Using an empty holder through -> throws utlAutoIfBase::XBadPtrException,
// so a null pointer from the runtime surfaces as one exception instead of a
// crash. Out() clears the holder and gives the address a runtime call fills.
#ifndef QUARNCOM_UTLAUTO_H_
#define QUARNCOM_UTLAUTO_H_

#include "quarncom/quarncom.h"

class utlAutoIfBase {
 public:
  // Raised when an empty holder is used. Not a standard exception.
  class XBadPtrException {
   public:
    const char* what() const { return "Bad interface pointer."; }
  };

 protected:
  [[noreturn]] static void ThrowBadPtr() { throw XBadPtrException(); }
};

template <typename T>
class utlAutoIf : public utlAutoIfBase {
 public:
  utlAutoIf() = default;
  // Takes over the reference `object` carries.
  explicit utlAutoIf(T* object) : object_(object) {}
  ~utlAutoIf() { Reset(); }
  utlAutoIf(const utlAutoIf&) = delete;
  utlAutoIf& operator=(const utlAutoIf&) = delete;

  T* operator->() const {
    if (object_ == nullptr) ThrowBadPtr();
    return object_;
  }
  T* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Releases the held reference, if any.
  void Reset() {
    if (object_ != nullptr) object_->Release();
    object_ = nullptr;
  }
  // The address for a call that hands out a T*; the holder is emptied first.
  T** Out() {
    Reset();
    return &object_;
  }
  // The same, for COM_CreateInstance and QueryInterface.
  void** OutVoid() { return reinterpret_cast<void**>(Out()); }

 private:
  T* object_ = nullptr;
};

class utlAutoBSTR {
 public:
  utlAutoBSTR() = default;
  explicit utlAutoBSTR(COM_BSTR text) : text_(text) {}
  ~utlAutoBSTR() { Reset(); }
  utlAutoBSTR(const utlAutoBSTR&) = delete;
  utlAutoBSTR& operator=(const utlAutoBSTR&) = delete;

  COM_BSTR get() const { return text_; }
  uint32_t Length() const { return COM_SysStringLen(text_); }
  void Reset() {
    COM_SysFreeString(text_);
    text_ = nullptr;
  }
  COM_BSTR* Out() {
    Reset();
    return &text_;
  }

 private:
  COM_BSTR text_ = nullptr;
};

#endif  // QUARNCOM_UTLAUTO_H_
